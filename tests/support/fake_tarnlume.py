#!/usr/bin/env python3
"""The companion player for tests: its web interface over HTTPS and its management API over HTTP.

  fake_tarnlume.py DIR [--web ADDR:PORT] [--mgmt ADDR:PORT] [--self-signed]

The web interface uses a certificate for 127.0.0.1 signed by a CA made in DIR (with --self-signed,
a self-signed certificate without any CA). The first line on standard output is
{"ready": true, "web": URL, "mgmt": URL, "ca": path}. Every management request is reported as
{"api": path, "body": text}. Web paths:
  /redirect    302 to https://127.0.0.1:18443/login
  /cookie      sets "sid=1; Domain=127.0.0.1; Path=/"
  /echo        {"cookie": the Cookie header, "host": the Host header, "path": the path}
  /big?n=N     N bytes (default 4 MiB), with Content-Length
  /chunked?n=N N bytes, chunked
  anything else: "player page"
Standard input takes settings for the management API, each answered by {"set": true}:
  {"status": "in" | "out" | "in_noname" | "garbage" | "hang"}
  {"login": "ok" | "1003" | "hang" | "garbage" | "big" | "deep" | "objcode"}
  {"logout": "ok" | "ask" | "hang"}
"""
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from testca import make_loopback_cert

args = sys.argv[1:]
folder = args[0]


def opt(name, default):
    return args[args.index(name) + 1] if name in args else default


web_addr = opt("--web", "127.0.0.1:18443")
mgmt_addr = opt("--mgmt", "127.0.0.1:18081")
lock = threading.Lock()
conf = {"status": "in", "login": "ok", "logout": "ok"}
out_lock = threading.Lock()


def say(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


class Web(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        # Headers and body leave in two writes: without this each small reply waits for a
        # delayed acknowledgement.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.request.do_handshake()
        super().setup()

    def handle(self):
        try:
            super().handle()
        except (ssl.SSLError, OSError):
            pass

    def log_message(self, *a):
        pass

    def send(self, code, body, ctype="text/plain", extra=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        q = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
        if path == "/redirect":
            self.send(302, b"", extra=[("Location", "https://127.0.0.1:18443/login")])
        elif path == "/cookie":
            self.send(200, b"ok", extra=[("Set-Cookie", "sid=1; Domain=127.0.0.1; Path=/")])
        elif path == "/echo":
            body = json.dumps({"cookie": self.headers.get("Cookie"), "host": self.headers.get("Host"),
                               "path": self.path}).encode()
            self.send(200, body, "application/json")
        elif path in ("/big", "/chunked"):
            n = int(q.get("n", 4 << 20))
            block = bytes(range(256)) * 256
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if path == "/big":
                self.send_header("Content-Length", str(n))
            else:
                self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            left = n
            while left > 0:
                part = block[:min(left, len(block))]
                if path == "/big":
                    self.wfile.write(part)
                else:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                left -= len(part)
            if path == "/chunked":
                self.wfile.write(b"0\r\n\r\n")
        else:
            self.send(200, b"player page")

    do_HEAD = do_GET

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n)
        self.send(200, json.dumps({"got": len(body)}).encode(), "application/json")


class Mgmt(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, code, body):
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def answer(self, body):
        say({"api": self.path, "body": body})
        with lock:
            c = dict(conf)
        if self.path == "/api/v1/auth/login/status":
            mode = c["status"]
            if mode == "hang":
                time.sleep(60)
            if mode == "garbage":
                return self.reply(200, "not json")
            if mode == "out":
                return self.reply(200, {"status": True, "isLogin": False})
            name = "" if mode == "in_noname" else "  owner  "
            return self.reply(200, {"status": True, "isLogin": True, "username": name})
        if self.path == "/api/v1/auth/login":
            mode = c["login"]
            if mode == "hang":
                time.sleep(60)
            if mode == "1003":
                return self.reply(401, {"err_code": 1003})
            if mode == "objcode":
                return self.reply(400, {"err_code": {"a": 1}})
            if mode == "garbage":
                return self.reply(500, "<html>oops</html>")
            if mode == "big":
                return self.reply(200, '{"status": true, "pad": "' + "x" * 65537 + '"}')
            if mode == "deep":
                return self.reply(400, "[" * 100000 + "]" * 100000)
            return self.reply(200, {"status": True})
        if self.path == "/api/v1/auth/logout/self":
            mode = c["logout"]
            if mode == "hang":
                time.sleep(60)
            if mode == "ask":
                return self.reply(200, {"status": True, "ask_logout": True})
            return self.reply(200, {"status": True})
        self.reply(404, {"message": "no such call"})

    def do_GET(self):
        self.answer("")

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.answer(self.rfile.read(n).decode("utf-8", "replace"))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # the proxy's liveness checks connect and leave at once

    def handle_error(self, request, client_address):
        pass  # a connection that left during its handshake


def split(addr):
    host, _, port = addr.rpartition(":")
    return host, int(port)


ca, cert, key = make_loopback_cert(folder, "Fake player CA")
if "--self-signed" in args:
    host = split(web_addr)[0]
    cert, key = os.path.join(folder, "self.pem"), os.path.join(folder, "self.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + host,
                    "-addext", "subjectAltName=IP:" + host], check=True, capture_output=True)
web = Server(split(web_addr), Web)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
# The handshake runs in each connection's own thread, not in the accepting one.
web.socket = ctx.wrap_socket(web.socket, server_side=True, do_handshake_on_connect=False)
mgmt = Server(split(mgmt_addr), Mgmt)
for s in (web, mgmt):
    threading.Thread(target=s.serve_forever, daemon=True).start()
say({"ready": True, "web": "https://" + web_addr, "mgmt": "http://" + mgmt_addr, "ca": ca})
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    with lock:
        conf.update(json.loads(line))
    say({"set": True})
# Without settings to read (standard input closed), it serves until it is stopped.
threading.Event().wait()
