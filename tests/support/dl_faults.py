#!/usr/bin/env python3
"""A web site for download tests that misbehaves on request.

    dl_faults.py ADDR PORT ROOT LOG [--dns DNSADDR NAME A1,A2,...]

Serves the files of ROOT with byte ranges and a strong ETag (from the content), and writes
one JSON line per request to LOG: {"path", "range", "ifRange"}. What a file's answers do is
read from ROOT/<name>.mode (JSON) on every request, so a test can change it between two
requests:
  hold      after this many body bytes of a response starting at byte 0, send nothing more
            until the client goes away
  holdAll   the same for every response, at this many bytes
  until     with hold: the rest of the body follows once ROOT/<until> exists (a transfer the
            test lets go on when it is ready)
  ranges    false: ignore Range (always 200)
  r416      answer a range request with 416 and "bytes */<size + r416 - 1>" (1: the true size)
  wrongOff  answer a range request starting above 0 with the whole file as "bytes 0-..."
  star      Content-Range totals are "*"
  noLen     no Content-Length; the body ends when the connection closes
  cd, ct    Content-Disposition and Content-Type values
Other paths:
  /redir/N/NAME   a redirect to /redir/N-1/NAME, and /redir/0/NAME to /NAME
  /to?u=URL       a redirect to URL as it stands
Any path takes ?src=NAME to serve ROOT/NAME under it.

With --dns, a name server on DNSADDR:53 (UDP) answers the A question for NAME with A1 the first
time, A2 the second and so on, the last address from then on, each with a time to live of 0
(a name that changes its address between two look-ups); AAAA questions for NAME get no
address, other names NXDOMAIN. Each question is logged as {"dns": NAME, "type": N, "answer"}.
"""
import hashlib
import json
import os
import select
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADDR, PORT, ROOT, LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
DNS = sys.argv[6:9] if len(sys.argv) >= 9 and sys.argv[5] == "--dns" else None
log_lock = threading.Lock()


def note(entry):
    with log_lock, open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def hold(self):
        # Nothing more is sent until the client closes its side (or five minutes pass: longer
        # than the runner's real stall limit).
        end = time.time() + 300
        while time.time() < end:
            r, _, _ = select.select([self.connection], [], [], 0.2)
            if r:
                try:
                    if not self.connection.recv(1):
                        break
                except OSError:
                    break
        self.close_connection = True

    def wait_for(self, name):
        # True once ROOT/name exists; False when the client went away first.
        end = time.time() + 300
        while time.time() < end:
            if os.path.exists(os.path.join(ROOT, name)):
                return True
            r, _, _ = select.select([self.connection], [], [], 0.05)
            if r:
                try:
                    if not self.connection.recv(1, socket.MSG_PEEK):
                        break
                except OSError:
                    break
        self.close_connection = True
        return False

    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(u.query)
        note({"path": self.path, "range": self.headers.get("Range"), "ifRange": self.headers.get("If-Range")})
        parts = u.path.split("/")
        if len(parts) >= 4 and parts[1] == "redir":
            n = int(parts[2])
            rest = "/".join(parts[3:])
            loc = "/redir/%d/%s" % (n - 1, rest) if n > 0 else "/" + rest
            return self.answer(302, b"", {"Location": loc})
        if u.path == "/to":
            return self.answer(302, b"", {"Location": q["u"][0]})
        name = q["src"][0] if "src" in q else urllib.parse.unquote(u.path.lstrip("/"))
        path = os.path.join(ROOT, name)
        if not os.path.isfile(path):
            return self.answer(404, b"no such file\n", {})
        with open(path, "rb") as f:
            data = f.read()
        mode = {}
        try:
            with open(path + ".mode") as f:
                mode = json.load(f)
        except (OSError, ValueError):
            pass
        size = len(data)
        etag = '"%s"' % hashlib.sha256(data).hexdigest()[:16]
        hdrs = {"ETag": etag, "Accept-Ranges": "bytes", "Content-Type": mode.get("ct", "application/octet-stream")}
        if "cd" in mode:
            hdrs["Content-Disposition"] = mode["cd"]
        total = "*" if mode.get("star") else str(size)
        rng = self.headers.get("Range")
        ifr = self.headers.get("If-Range")
        if rng and ifr is not None and ifr != etag:
            rng = None
        if rng and mode.get("ranges", True) and rng.startswith("bytes="):
            a, _, b = rng[6:].partition("-")
            start = int(a)
            end = int(b) if b else size - 1
            if mode.get("r416") or start >= size:
                hdrs["Content-Range"] = "bytes */%d" % (size + mode.get("r416", 1) - 1)
                return self.answer(416, b"", hdrs)
            if mode.get("wrongOff") and start > 0:
                start, end = 0, size - 1
            end = min(end, size - 1)
            hdrs["Content-Range"] = "bytes %d-%d/%s" % (start, end, total)
            return self.answer(206, data[start:end + 1], hdrs, mode, start)
        return self.answer(200, data, hdrs, mode, 0)

    def answer(self, status, body, hdrs, mode=None, start=0):
        mode = mode or {}
        self.send_response(status)
        for k, v in hdrs.items():
            self.send_header(k, v)
        if mode.get("noLen"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        cut = mode.get("holdAll")
        if cut is None and start == 0:
            cut = mode.get("hold")
        try:
            if cut is not None and cut < len(body):
                self.wfile.write(body[:cut])
                self.wfile.flush()
                if "until" in mode:
                    if self.wait_for(mode["until"]):
                        self.wfile.write(body[cut:])
                    return
                return self.hold()
            self.wfile.write(body)
        except OSError:
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def qname(msg):
    labels, i = [], 12
    while i < len(msg) and msg[i]:
        n = msg[i]
        labels.append(msg[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    return ".".join(labels).lower(), i + 1


def serve_dns(sock, name, answers):
    asked = 0
    while True:
        msg, peer = sock.recvfrom(512)
        if len(msg) < 17:
            continue
        q, end = qname(msg)
        if end + 4 > len(msg):
            continue
        qtype = struct.unpack("!H", msg[end:end + 2])[0]
        question = msg[12:end + 4]
        rcode, records, answer = 3, b"", None
        if q == name:
            rcode = 0
            if qtype == 1:
                answer = answers[min(asked, len(answers) - 1)]
                asked += 1
                records = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 0, 4) + socket.inet_aton(answer)
        note({"dns": q, "type": qtype, "answer": answer})
        head = struct.pack("!HHHHHH", struct.unpack("!H", msg[:2])[0], 0x8180 | rcode, 1, 1 if records else 0, 0, 0)
        sock.sendto(head + question + records, peer)


if DNS:
    dns_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns_sock.bind((DNS[0], 53))  # bound before the web site answers, which the tests wait for
    threading.Thread(target=serve_dns, args=(dns_sock, DNS[1].lower(), DNS[2].split(",")), daemon=True).start()
Server((ADDR, PORT), Handler).serve_forever()
