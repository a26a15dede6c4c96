"""The loopback HTTP server the program downloads from, and the one way to script its
replies: a list of steps that sends, pauses, streams, goes silent, closes or resets, so that a
reply can stop, stall, reset or trickle at any byte.

    server = Server({ADDRESS_PATH: file_reply(body),
                     BANNER_PATH: [Steps.send(http_head(length=9) + b"half"), Steps.silence()]})

Every connection is recorded with its times; every wait ends when the server stops, and the
server stops by itself after its lifetime."""

import base64
import hashlib
import socket
import ssl
import struct
import subprocess
import threading
import time
from dataclasses import dataclass

from .waits import HTTP_IO_TIMEOUT, POLL_INTERVAL, SCREEN_TIMEOUT

SERVER_LIFETIME = 240.0
MAX_CONNECTIONS = 4000


def unused_port():
    """A loopback port that was free a moment ago and has nothing listening on it now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- scripted replies ------------------------------------------------------------------

class Steps:
    """What a scripted connection does, step by step. Every wait ends early when the server
    stops, so a test never waits on a script it has given up on."""

    @staticmethod
    def send(data):
        return ("send", bytes(data))

    @staticmethod
    def pause(seconds):
        return ("pause", float(seconds))

    @staticmethod
    def stream(factory):
        """Sends every piece factory() yields: a large body is never held in memory whole."""
        return ("stream", factory)

    @staticmethod
    def silence(until=None):
        """Says nothing until `until` (a threading.Event) is set, the client closes or the
        server stops."""
        return ("silence", until)

    @staticmethod
    def quiet(seconds):
        """Says nothing for `seconds`, like a pause, but notes when the client closes the
        connection meanwhile, which ends the script."""
        return ("quiet", float(seconds))

    @staticmethod
    def finish():
        """An orderly close (FIN); the client's own close is waited for, briefly."""
        return ("finish", None)

    @staticmethod
    def reset(after=0.3):
        """A TCP reset, `after` seconds on, so that what was sent has been read by then."""
        return ("reset", float(after))


def http_head(status=200, reason="OK", headers=(), length=None, chunked=False,
              version="HTTP/1.1"):
    """A status line and a header block, ending with its empty line."""
    lines = ["%s %d %s" % (version, status, reason) if reason is not None
             else "%s %d" % (version, status)]
    lines += list(headers)
    if length is not None:
        lines.append("Content-Length: %d" % length)
    if chunked:
        lines.append("Transfer-Encoding: chunked")
    lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def chunked(body, size=4096):
    """A body in chunked coding, pieces of `size` bytes, with its last chunk."""
    out = bytearray()
    for pos in range(0, len(body), size):
        piece = body[pos:pos + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return bytes(out + b"0\r\n\r\n")


def reply_steps(body, status=200, reason="OK", headers=(), pace=None, pieces=4):
    """A whole reply with a Content-Length; with `pace` seconds spread over `pieces` pauses
    between the head and the parts of the body."""
    head = http_head(status, reason, headers, length=len(body))
    if not pace:
        return [Steps.send(head + body), Steps.finish()]
    steps = [Steps.send(head)]
    step = max(1, -(-len(body) // pieces))
    for pos in range(0, len(body), step):
        steps += [Steps.pause(pace / pieces), Steps.send(body[pos:pos + step])]
    return steps + [Steps.finish()]


def drip_steps(head, body, gap, first=None):
    """A head, then the body one byte at a time, `gap` seconds apart (the first byte after
    `first` seconds, by default `gap`): a reply that never goes silent for long and takes
    len(body) * gap seconds in all. The client's close ends it when it comes."""
    steps = [Steps.send(head)]
    for pos in range(len(body)):
        steps += [Steps.quiet(gap if pos or first is None else first),
                  Steps.send(body[pos:pos + 1])]
    return steps + [Steps.finish()]


def endless(first, filler, block=2 ** 16):
    """A factory for Steps.stream: `first`, then `filler` repeated in pieces of `block`
    bytes for as long as the client reads (or the server runs)."""
    def pieces():
        yield first
        piece = (filler * (block // len(filler) + 1))[:block]
        while True:
            yield piece
    return pieces


def chunked_stream(factory):
    """A factory for Steps.stream: every piece of `factory` as one chunk (an empty piece
    would be the last chunk, and is left out), then the last chunk (never, for an endless
    factory)."""
    def coded():
        for piece in factory():
            if piece:
                yield b"%x\r\n" % len(piece) + piece + b"\r\n"
        yield b"0\r\n\r\n"
    return coded


FILE_TYPE = "Content-Type: application/octet-stream"


def file_reply(body):
    """What a web server sends for a file it has: 200, its type and its length."""
    return reply_steps(body, headers=[FILE_TYPE])


NOT_FOUND_STEPS = [Steps.send(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                              b"Connection: close\r\n\r\n"), Steps.finish()]


# ---- certificates -----------------------------------------------------------------------

@dataclass
class TlsIdentity:
    """A self-signed certificate made by the openssl command, its key, and the pin of its
    public key ("sha256//BASE64", as a server entry's #pin= writes it)."""
    cert: str
    key: str
    pin: str

    def context(self):
        """A server-side TLS context serving this certificate."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        return context


def make_tls_identity(folder, name="server"):
    """A fresh self-signed certificate for 127.0.0.1 in `folder` (a Path); no key is ever
    committed."""
    cert, key = str(folder / (name + ".pem")), str(folder / (name + ".key"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key,
                    "-out", cert], check=True, capture_output=True)
    public = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"], check=True,
                            capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=public,
                         check=True, capture_output=True).stdout
    pin = "sha256//" + base64.b64encode(hashlib.sha256(der).digest()).decode("ascii")
    return TlsIdentity(cert, key, pin)


# ---- the server ------------------------------------------------------------------------

@dataclass
class Request:
    method: str
    path: str
    version: str
    headers: dict
    raw: bytes
    received: float


@dataclass
class Connection:
    """One connection the server took: when it came, what was asked, how it ended."""
    index: int
    accepted: float
    request: Request = None
    request_at: float = None
    finished_at: float = None
    replied_at: float = None  # when the last byte of the reply had gone
    # When the last send of the reply began: the client cannot have the whole reply before
    # it, while replied_at is stamped after the send returns and may come after the client
    # has read the reply and asked again.
    last_send_at: float = None
    client_closed_at: float = None
    sent: int = 0
    outcome: str = ""

    @property
    def path(self):
        return self.request.path if self.request else None


class Server:
    """A loopback HTTP server on a free port that plays a script on every connection.

    `script` is a list of steps (the same for every connection), a dict from request path to
    a list of steps or to a callable(connection) returning one, or such a callable; paths the
    dict lacks, and every path without a script, get a 404. With read_request=False the steps
    start at once, before any request is read. With accepts=False the server never takes a
    connection: its accept queue is kept full, so that the kernel drops every further SYN and
    a client's connect neither succeeds nor fails until its own limit. The server stops by
    itself after `lifetime` seconds, and takes no more than `max_connections`. With `tls` (an
    ssl.SSLContext, see TlsIdentity) every connection speaks TLS first; one whose handshake
    fails ends as "error: ...", without a request."""

    def __init__(self, script=None, read_request=True, accepts=True,
                 lifetime=SERVER_LIFETIME, max_connections=MAX_CONNECTIONS, tls=None):
        self.script = {} if script is None else script
        self.tls = tls
        self.read_request = read_request
        self.max_connections = max_connections
        self.connections = []
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._stopping = threading.Event()
        self._threads = []
        self._fillers = []
        self._acceptor = None
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        if accepts:
            self._listener.listen(64)
            self._listener.settimeout(POLL_INTERVAL)
            self._acceptor = threading.Thread(target=self._accept_loop, daemon=True,
                                              name="server-accept")
            self._acceptor.start()
        else:
            self._listener.listen(0)
            # A backlog of 0 still queues one connection; the rest wait in SYN-SENT, which
            # keeps the queue full for as long as they live.
            for _ in range(3):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.connect(("127.0.0.1", self.port))
                except BlockingIOError:
                    pass
                self._fillers.append(s)
        self._timer = threading.Timer(lifetime, self.stop)
        self._timer.daemon = True
        self._timer.start()

    def stop(self):
        """Ends the server and joins every connection thread; a second call does nothing."""
        with self._lock:
            if self._stopping.is_set():
                return
            self._stopping.set()
        self._timer.cancel()
        if self._acceptor is not None:
            self._acceptor.join(timeout=5)
        for s in self._fillers:
            s.close()
        self._listener.close()
        with self._lock:
            threads = list(self._threads)
        deadline = time.monotonic() + 5
        for thread in threads:
            if thread is not threading.current_thread():
                thread.join(timeout=max(0.0, deadline - time.monotonic()))

    # ---- what came ---------------------------------------------------------------------

    def snapshot(self):
        with self._lock:
            return list(self.connections)

    def paths(self):
        """The paths asked for, in the order the requests came."""
        return [c.path for c in sorted(self.snapshot(), key=lambda c: c.request_at or 0)
                if c.request is not None]

    def requests_for(self, path):
        return [c for c in self.snapshot() if c.path == path]

    def wait_for(self, predicate, what, timeout=SCREEN_TIMEOUT):
        """Waits until predicate(connections) is true; returns the connections then."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                connections = list(self.connections)
                if predicate(connections):
                    return connections
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%s did not happen within %.0f s; connections: %r"
                                         % (what, timeout,
                                            [(c.path, c.outcome) for c in connections]))
                self._changed.wait(min(left, 0.5))

    def wait_for_requests(self, path, count=1, timeout=SCREEN_TIMEOUT):
        """Waits until `count` requests for `path` have come; returns the connections of all
        the requests for it."""
        connections = self.wait_for(lambda cs: len([c for c in cs if c.path == path]) >= count,
                                    "%d request(s) for %s" % (count, path), timeout)
        return [c for c in connections if c.path == path]

    def wait_for_request(self, path, count=1, timeout=SCREEN_TIMEOUT):
        """The connection of the count-th request for `path`, once it has come."""
        return self.wait_for_requests(path, count, timeout)[count - 1]

    def wait_for_accepts(self, count=1, timeout=SCREEN_TIMEOUT):
        return self.wait_for(lambda cs: len(cs) >= count, "%d connection(s)" % count,
                             timeout)

    # ---- serving -----------------------------------------------------------------------

    def _note(self, connection, **changes):
        with self._changed:
            for name, value in changes.items():
                setattr(connection, name, value)
            self._changed.notify_all()

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._changed:
                if len(self.connections) >= self.max_connections:
                    conn.close()
                    return
                connection = Connection(len(self.connections), time.monotonic())
                self.connections.append(connection)
                self._changed.notify_all()
                self._threads = [t for t in self._threads if t.is_alive()]
                thread = threading.Thread(target=self._serve, args=(conn, connection),
                                          daemon=True, name="server-conn")
                self._threads.append(thread)
            thread.start()

    def _read_request(self, conn):
        """The request head on conn, or None when the peer or the server gave up first."""
        data = b""
        deadline = time.monotonic() + HTTP_IO_TIMEOUT
        while b"\r\n\r\n" not in data:
            if self._stopping.is_set() or time.monotonic() > deadline or len(data) > 65536:
                return None
            try:
                chunk = conn.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return None
            if not chunk:
                return None
            data += chunk
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        lines = head.split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            return None
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return Request(parts[0], parts[1], parts[2], headers, data, time.monotonic())

    def _steps_for(self, connection):
        script = self.script
        if isinstance(script, dict):
            script = script.get(connection.path, NOT_FOUND_STEPS)
        if callable(script):
            script = script(connection)
        return list(script)

    def _serve(self, conn, connection):
        outcome = "done"
        try:
            if self.tls is not None:
                conn.settimeout(HTTP_IO_TIMEOUT)
                conn = self.tls.wrap_socket(conn, server_side=True)
            conn.settimeout(POLL_INTERVAL)
            if self.read_request:
                request = self._read_request(conn)
                if request is None:
                    self._note(connection, outcome="no request", finished_at=time.monotonic())
                    return
                self._note(connection, request=request, request_at=request.received)
            for kind, value in self._steps_for(connection):
                if self._stopping.is_set():
                    outcome = "server stopped"
                    break
                if kind == "send":
                    self._send(conn, connection, value)
                elif kind == "stream":
                    for piece in value():
                        if self._stopping.is_set():
                            break
                        self._send(conn, connection, piece)
                elif kind == "pause":
                    self._stopping.wait(value)
                elif kind == "quiet":
                    if self._wait_silently(conn, connection, None, limit=value):
                        outcome = "client closed"
                        return
                elif kind == "silence":
                    if self._wait_silently(conn, connection, value):
                        outcome = "client closed"
                        return
                elif kind == "finish":
                    self._note(connection, replied_at=time.monotonic())
                    conn.shutdown(socket.SHUT_WR)
                    self._wait_silently(conn, connection, None, limit=5.0)
                    return
                elif kind == "reset":
                    self._stopping.wait(value)
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                    struct.pack("ii", 1, 0))
                    outcome = "reset"
                    return
        except OSError as error:
            outcome = "error: %s" % error
        finally:
            now = time.monotonic()
            with self._changed:
                if connection.finished_at is None:
                    connection.finished_at = now
                if connection.outcome == "":
                    connection.outcome = outcome
                self._changed.notify_all()
            conn.close()

    def _send(self, conn, connection, data):
        with self._changed:
            connection.last_send_at = time.monotonic()
        conn.settimeout(HTTP_IO_TIMEOUT)
        try:
            conn.sendall(data)
        finally:
            conn.settimeout(POLL_INTERVAL)
        with self._changed:
            connection.sent += len(data)

    def _wait_silently(self, conn, connection, until, limit=None):
        """True when the client closed the connection meanwhile."""
        end = None if limit is None else time.monotonic() + limit
        while not self._stopping.is_set() and not (until is not None and until.is_set()):
            if end is not None and time.monotonic() > end:
                return False
            try:
                if conn.recv(65536):
                    continue
            except socket.timeout:
                continue
            except OSError:
                pass
            self._note(connection, client_closed_at=time.monotonic())
            return True
        return False
