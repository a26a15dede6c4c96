#!/usr/bin/python3
"""A static web server on 127.0.0.1 in a process of its own, for what needs real files served
as a web server serves them (kept-alive HTTP/1.1 connections, sendfile) rather than scripted
replies: the benchmark, the demo and the package test.

    static_server.py ROOT [--stall PATH]... [--lifetime SECONDS]

It picks a free port and prints "port N", then a line for each request with CLOCK_MONOTONIC
times in ns: "served PATH SIZE BEGUN ENDED", "missing PATH BEGUN", "stalled PATH AT". A
folder's page is its index.html. A PATH given with --stall gets its head and a few bytes of
its body, then nothing until the client hangs up. It stops when its standard input closes or
its lifetime (default an hour) is over, whichever comes first.

StaticServer runs it from Python and reads its events. Only the standard library here: the
shell scripts run this file as it is."""

import argparse
import http.server
import mimetypes
import os
import queue
import select
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

EVENT_TIMEOUT = 20.0


def serve(root, stall=(), lifetime=3600.0):
    root = os.path.abspath(root)
    stall = set(stall)
    done = threading.Event()

    def say(*words):
        sys.stdout.write(" ".join(str(w) for w in words) + "\n")
        sys.stdout.flush()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            super().setup()
            # As web servers do on kept-alive connections: without it the last segment of a
            # reply waits for the client's delayed ACK (40 ms) on the second request.
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def log_message(self, *a):
            pass

        def do_GET(self):
            begun = time.monotonic_ns()
            name = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
            path = os.path.normpath(os.path.join(root, name.lstrip("/")))
            if os.path.isdir(path):
                path = os.path.join(path, "index.html")
            if not path.startswith(root + os.sep) or not os.path.isfile(path):
                body = b"not found"
                self.send_response(404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                say("missing", self.path, begun)
                return
            size = os.path.getsize(path)
            self.send_response(200)
            self.send_header("Content-Type",
                             mimetypes.guess_type(path)[0] or "application/octet-stream")
            self.send_header("Content-Length", str(size))
            with open(path, "rb") as f:
                if self.path in stall:
                    self.end_headers()
                    self.wfile.write(f.read(min(size // 2, 16)))
                    self.wfile.flush()
                    say("stalled", self.path, time.monotonic_ns())
                    while not done.is_set():
                        ready, _, _ = select.select([self.connection], [], [], 0.5)
                        if ready and not self.connection.recv(4096):
                            break
                    self.close_connection = True
                    return
                self.end_headers()
                self.connection.sendfile(f)
            say("served", self.path, size, begun, time.monotonic_ns())

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    say("port", server.server_address[1])
    threading.Thread(target=server.serve_forever, daemon=True).start()
    deadline = time.monotonic() + lifetime
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sys.stdin], [], [],
                                    max(0.0, min(1.0, deadline - time.monotonic())))
        if ready and not os.read(sys.stdin.fileno(), 4096):
            break
    done.set()
    server.shutdown()
    server.server_close()


class StaticServer:
    """The server above in a process of its own, so that sending a 100 MiB file does not
    compete with the caller's timing threads. Its events, split into words, wait in a queue."""

    def __init__(self, root, stall=(), lifetime=3600):
        cmd = [sys.executable, os.path.abspath(__file__), root, "--lifetime", str(lifetime)]
        for path in stall:
            cmd += ["--stall", path]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            self.stop()
            raise RuntimeError("the static server did not start")
        self.port = int(line[1])
        self.address = "127.0.0.1:%d" % self.port
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(line.split())

    def drain(self):
        while True:
            try:
                self.events.get_nowait()
            except queue.Empty:
                return

    def wait_for(self, kind, path, timeout=EVENT_TIMEOUT):
        """The next event of that kind for that path, or None after `timeout` seconds; the
        events before it are dropped."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                return None
            if event[0] == kind and event[1] == path:
                return event

    def stop(self):
        """Closes its standard input, which ends it; kills it when it has not gone in 5 s."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root")
    parser.add_argument("--stall", action="append", default=[])
    parser.add_argument("--lifetime", type=float, default=3600.0)
    args = parser.parse_args()
    serve(args.root, args.stall, args.lifetime)


if __name__ == "__main__":
    main()
