"""A filter on the way to the servers, as the program's users meet it: a middlebox that reads
the first bytes a client sends on each connection and resets the connection when they show
the site's path or name, and forwards it both ways otherwise."""

import importlib.util
import socket
import struct
import threading

from .reach import REACH_SERVERS
from .servers import SERVER_LIFETIME

# The copying of the loopback proxies, from their script.
_module_source = importlib.util.spec_from_file_location("reach_servers", REACH_SERVERS)
_REACH_SERVERS = importlib.util.module_from_spec(_module_source)
_module_source.loader.exec_module(_REACH_SERVERS)

# What the filter looks for in a connection's first bytes.
SITE_MARKS = (b"/vashelo/kelmora/", b"kelmora")


class Middlebox:
    """One loopback port in front of each upstream ("host:port"), all under the same rule;
    `address_of(upstream)` is the port's "127.0.0.1:N". What it did is in what_happened(), one
    (upstream, "reset" or "forwarded") a connection. It stops by itself after `lifetime`."""

    def __init__(self, upstreams, marks=SITE_MARKS, lifetime=SERVER_LIFETIME):
        self.marks = marks
        self._seen = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._listeners = {}
        for upstream in upstreams:
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(16)
            listener.settimeout(0.05)
            self._listeners[upstream] = listener
            threading.Thread(target=self._accept_loop, args=(listener, upstream),
                             daemon=True, name="middlebox").start()
        self._timer = threading.Timer(lifetime, self.stop)
        self._timer.daemon = True
        self._timer.start()

    def address_of(self, upstream):
        return "127.0.0.1:%d" % self._listeners[upstream].getsockname()[1]

    def what_happened(self):
        with self._lock:
            return list(self._seen)

    def stop(self):
        self._stopping.set()
        self._timer.cancel()

    def _accept_loop(self, listener, upstream):
        with listener:
            while not self._stopping.is_set():
                try:
                    conn, _ = listener.accept()
                except socket.timeout:
                    continue
                except OSError:
                    return
                threading.Thread(target=self._handle, args=(conn, upstream),
                                 daemon=True).start()

    def _handle(self, conn, upstream):
        conn.settimeout(10)
        try:
            first = conn.recv(65536)
        except OSError:
            conn.close()
            return
        if any(mark in first for mark in self.marks):
            # A close with a zero linger time sends RST, as a filter's reset does.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            self._note(upstream, "reset")
            return
        host, port = upstream.rsplit(":", 1)
        try:
            far = socket.create_connection((host, int(port)), timeout=10)
            far.sendall(first)
        except OSError:
            conn.close()
            return
        self._note(upstream, "forwarded")
        # Both ways until either side closes.
        _REACH_SERVERS.pipe(conn, far)

    def _note(self, upstream, what):
        with self._lock:
            self._seen.append((upstream, what))
