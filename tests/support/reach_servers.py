#!/usr/bin/env python3
"""Loopback servers that stand between a client and the site, for the tests of resolvers and
proxies: a DNS-over-HTTPS resolver that answers (or lies) from a table, an HTTP proxy (CONNECT
and absolute-form GET) and a SOCKS5 proxy. Each records what reached it.

    reach_servers.py doh --folder DIR [--answer NAME=ADDRESS|nxdomain ...] [--txt NAME=FILE ...]
                     [--log FILE]
    reach_servers.py http-proxy [--map NAME=ADDRESS ...] [--log FILE]
    reach_servers.py socks5 [--map NAME=ADDRESS ...] [--log FILE]

The server listens on 127.0.0.1 on a free port and writes one line to standard output:
"port N" (the resolver: "port N pin sha256//BASE64", the hash of the key of the self-signed
certificate it made in DIR with the openssl command); it takes queries by POST, as libcurl
resolves names, and by GET ?dns=, as the program asks a TXT record, and answers a TXT query for
a name of --txt with one record of the FILE's lines, a character-string each. Every request is one line of the log:
"doh NAME TYPE", "connect HOST:PORT", "get URL", "socks5 HOST:PORT". The server ends when its
standard input closes (the test that started it has finished) or after two minutes.
"""
import argparse
import base64
import http.server
import os
import select
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading

LIFETIME = 120.0


class Log:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, line):
        if not self.path:
            return
        with self.lock, open(self.path, "a", encoding="utf-8") as out:
            out.write(line + "\n")


def table(pairs):
    return dict(pair.split("=", 1) for pair in pairs or [])


def stop_with_stdin():
    """Ends the process once standard input closes, or once its time is over."""
    def watch():
        readable, _, _ = select.select([sys.stdin], [], [], LIFETIME)
        if readable:
            sys.stdin.buffer.read()
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()


# --- DNS-over-HTTPS -------------------------------------------------------------------------

TYPES = {1: "A", 16: "TXT", 28: "AAAA"}
TXT = 16


def question(message):
    """The name, type and the question's bytes of a DNS query."""
    labels, at = [], 12
    while message[at] != 0:
        length = message[at]
        labels.append(message[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    end = at + 5
    qtype = struct.unpack("!H", message[at + 1:at + 3])[0]
    return ".".join(labels).lower(), qtype, message[12:end]


def answer(query, answers, records=None):
    ident = query[:2]
    name, qtype, asked = question(query)
    if qtype == TXT and name in (records or {}):
        rdata = b"".join(bytes([len(s)]) + s for s in records[name])
        record = struct.pack("!HHHIH", 0xC00C, TXT, 1, 60, len(rdata)) + rdata
        return ident + struct.pack("!HHHHH", 0x8180, 1, 1, 0, 0) + asked + record, name, qtype
    found = answers.get(name, "nxdomain")
    if found == "nxdomain":
        return ident + struct.pack("!HHHHH", 0x8183, 1, 0, 0, 0) + asked, name, qtype
    records = b""
    count = 0
    family = socket.AF_INET6 if ":" in found else socket.AF_INET
    if (qtype == 1 and family == socket.AF_INET) or (qtype == 28 and family == socket.AF_INET6):
        data = socket.inet_pton(family, found)
        records = struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, len(data)) + data
        count = 1
    return ident + struct.pack("!HHHHH", 0x8180, 1, count, 0, 0) + asked + records, name, qtype


def make_certificate(folder):
    key = os.path.join(folder, "resolver.key")
    cert = os.path.join(folder, "resolver.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                         check=True, stdout=subprocess.PIPE).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der,
                            check=True, stdout=subprocess.PIPE).stdout
    return key, cert, "sha256//" + base64.b64encode(digest).decode()


def serve_doh(args, log):
    answers = {name.lower(): value for name, value in table(args.answer).items()}
    records = {}
    for name, path in table(args.txt).items():
        with open(path, "rb") as lines:
            records[name.lower()] = lines.read().split()
    key, cert, pin = make_certificate(args.folder)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def do_POST(self):
            self.reply(self.rfile.read(int(self.headers.get("Content-Length", "0"))))

        def do_GET(self):
            query = self.path.partition("dns=")[2].partition("&")[0]
            try:
                body = base64.urlsafe_b64decode(query + "=" * (-len(query) % 4))
            except ValueError:
                body = b""
            self.reply(body)

        def reply(self, body):
            try:
                reply, name, qtype = answer(body, answers, records)
            except (IndexError, struct.error):
                self.send_response(400)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            log.write("doh %s %s" % (name, TYPES.get(qtype, qtype)))
            self.send_response(200)
            self.send_header("Content-Type", "application/dns-message")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port %d pin %s" % (server.server_address[1], pin), flush=True)
    server.serve_forever()


# --- Proxies --------------------------------------------------------------------------------

def pipe(a, b):
    """Copies bytes both ways until either side closes."""
    sockets = [a, b]
    try:
        while True:
            readable, _, _ = select.select(sockets, [], [], LIFETIME)
            if not readable:
                return
            for s in readable:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        return
    finally:
        a.close()
        b.close()


def open_to(host, port, names):
    return socket.create_connection((names.get(host.lower(), host), port), timeout=10)


def read_head(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        data = conn.recv(4096)
        if not data:
            return None, b""
        head += data
    end = head.index(b"\r\n\r\n") + 4
    return head[:end], head[end:]


def split_host_port(authority, default):
    if authority.startswith("["):
        host, _, rest = authority[1:].partition("]")
        return host, int(rest[1:]) if rest.startswith(":") else default
    host, _, port = authority.partition(":")
    return host, int(port) if port else default


def bad_gateway(conn):
    conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    conn.close()


def http_proxy_connection(conn, names, log):
    head, rest = read_head(conn)
    if head is None:
        conn.close()
        return
    lines = head.decode("latin-1").split("\r\n")
    method, target, version = lines[0].split(" ", 2)
    if method == "CONNECT":
        log.write("connect " + target)
        host, port = split_host_port(target, 443)
        try:
            upstream = open_to(host, port, names)
        except OSError:
            return bad_gateway(conn)
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            upstream.sendall(rest)
        pipe(conn, upstream)
        return
    log.write("get " + target)
    if not target.startswith("http://"):
        conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        conn.close()
        return
    authority, _, path = target[len("http://"):].partition("/")
    host, port = split_host_port(authority, 80)
    try:
        upstream = open_to(host, port, names)
    except OSError:
        return bad_gateway(conn)
    kept = [l for l in lines[1:] if l and not l.lower().startswith("proxy-")]
    request = "\r\n".join(["%s /%s %s" % (method, path, version)] + kept) + "\r\n\r\n"
    upstream.sendall(request.encode("latin-1") + rest)
    pipe(conn, upstream)


def socks5_connection(conn, names, log):
    def read(n):
        data = b""
        while len(data) < n:
            more = conn.recv(n - len(data))
            if not more:
                raise OSError("closed")
            data += more
        return data
    try:
        version, count = read(2)
        read(count)
        conn.sendall(b"\x05\x00")
        _, command, _, kind = read(4)
        if kind == 1:
            host = socket.inet_ntop(socket.AF_INET, read(4))
        elif kind == 4:
            host = socket.inet_ntop(socket.AF_INET6, read(16))
        else:
            host = read(read(1)[0]).decode("ascii", "replace")
        port = struct.unpack("!H", read(2))[0]
        log.write("socks5 %s:%d" % (host, port))
        try:
            upstream = open_to(host, port, names)
        except OSError:
            conn.sendall(b"\x05\x04\x00\x01" + bytes(6))
            conn.close()
            return
        conn.sendall(b"\x05\x00\x00\x01" + bytes(6))
        pipe(conn, upstream)
    except OSError:
        conn.close()


def serve_proxy(handler, args, log):
    names = {name.lower(): value for name, value in table(args.map).items()}
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handler, args=(conn, names, log), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["doh", "http-proxy", "socks5"])
    parser.add_argument("--folder", default=".")
    parser.add_argument("--answer", action="append")
    parser.add_argument("--txt", action="append")
    parser.add_argument("--map", action="append")
    parser.add_argument("--log")
    args = parser.parse_args()
    log = Log(args.log)
    stop_with_stdin()
    if args.kind == "doh":
        serve_doh(args, log)
    elif args.kind == "http-proxy":
        serve_proxy(http_proxy_connection, args, log)
    else:
        serve_proxy(socks5_connection, args, log)


if __name__ == "__main__":
    main()
