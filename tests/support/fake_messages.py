#!/usr/bin/env python3
"""The cloud model provider's Messages API for tests: one HTTPS listener on 127.0.0.1 with a CA
and certificate made by openssl in the given folder.

  fake_messages.py DIR KEY

The first line on standard output is {"ready": true, "ca": path, "base": URL}. Every request is
reported as {"path", "headers", "body", "images", "problem", "saved"}: "body" with each image's
data replaced by its length, "problem" "" for a request that passed every check, "saved" the
file in DIR holding the request body as sent. Standard input takes settings, each answered by {"set": true}:
  {"schema": obj}     the output format every caption request must carry
  {"next": [reply]}   replies to give, in order, before the default caption
  {"latency": ms}     a wait before every reply
A reply is {"mode": m, ...}: "caption" (with "caption", "tags"), "prose", "refusal", "split"
(the caption JSON over two text blocks), "error" (with "status", "type", "message"), "raw"
(with "status", "body"), "hang" (with "ms"); any reply may carry "usage" (the default is
1,500 input and 100 output tokens).
"""
import base64
import json
import os
import queue
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from testca import make_loopback_cert

folder, api_key = sys.argv[1], sys.argv[2]
lock = threading.Lock()
conf = {"schema": None, "next": [], "latency": 0, "count": 0}
DEFAULT_USAGE = {"input_tokens": 1500, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0,
                 "output_tokens": 100}


lines = queue.Queue()


def out(obj):
    """Writes a line through the writer thread and waits until it is in the pipe, so a request is
    recorded before its reply leaves; a reader that falls behind (a full pipe) holds a reply up
    for 2 s at the most."""
    done = threading.Event()
    lines.put((json.dumps(obj) + "\n", done))
    done.wait(2)


def writer():
    while True:
        line, done = lines.get()
        sys.stdout.write(line)
        sys.stdout.flush()
        done.set()


threading.Thread(target=writer, daemon=True).start()


ca, cert, key = make_loopback_cert(folder, "Test model CA")


def check(h, body):
    """The first problem of the request, or ""; and the number of images."""
    if h.get("anthropic-version") != "2023-06-01":
        return "version header", 0
    if not isinstance(body, dict):
        return "body is not a JSON object", 0
    if not isinstance(body.get("model"), str) or not body["model"]:
        return "model", 0
    if not isinstance(body.get("max_tokens"), int) or body["max_tokens"] <= 0:
        return "max_tokens", 0
    msgs = body.get("messages")
    if not isinstance(msgs, list) or len(msgs) != 1 or msgs[0].get("role") != "user":
        return "messages", 0
    content = msgs[0].get("content")
    if not isinstance(content, list) or not content:
        return "content", 0
    images = 0
    for i, b in enumerate(content):
        last = i == len(content) - 1
        if b.get("type") == "text" and last and isinstance(b.get("text"), str):
            continue
        if b.get("type") != "image" or last:
            return "content block %d" % i, images
        src = b.get("source") or {}
        if src.get("type") != "base64" or src.get("media_type") != "image/jpeg":
            return "image source %d" % i, images
        try:
            data = base64.b64decode(src.get("data", ""), validate=True)
        except Exception:
            return "image base64 %d" % i, images
        if not data.startswith(b"\xff\xd8\xff"):
            return "image %d is no JPEG" % i, images
        images += 1
    oc = body.get("output_config")
    if not isinstance(oc, dict) or oc.get("effort") not in ("low", "medium", "high"):
        return "effort", images
    fmt = oc.get("format")
    if fmt is not None and (fmt.get("type") != "json_schema" or
                            (conf["schema"] is not None and fmt.get("schema") != conf["schema"])):
        return "format", images
    return "", images


def elided(body):
    """The body with each image's data replaced by its length, so that a record stays one short line."""
    try:
        body = json.loads(json.dumps(body))
        for b in body["messages"][0]["content"]:
            if isinstance(b, dict) and isinstance(b.get("source"), dict) and "data" in b["source"]:
                b["source"]["data"] = "<%d base64 characters>" % len(str(b["source"]["data"]))
    except (KeyError, IndexError, TypeError):
        pass
    return body


class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def send(self, status, obj=None, raw=None):
        data = raw.encode() if raw is not None else json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def error(self, status, kind, message):
        self.send(status, {"type": "error", "error": {"type": kind, "message": message}})

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(n).decode("utf-8", "replace")
        h = {k.lower(): v for k, v in self.headers.items()}
        try:
            body = json.loads(raw)
        except ValueError:
            body = raw
        problem, images = check(h, body) if self.path == "/v1/messages" else ("path", 0)
        with lock:
            conf["count"] += 1
            saved = os.path.join(folder, "request-%d.json" % conf["count"])
        with open(saved, "w") as f:
            f.write(raw)
        out({"path": self.path, "headers": h, "body": elided(body), "images": images, "problem": problem,
             "saved": saved})
        with lock:
            reply = conf["next"].pop(0) if conf["next"] else {"mode": "caption"}
            latency = conf["latency"]
        if latency:
            time.sleep(latency / 1000)
        if self.path != "/v1/messages":
            return self.error(404, "not_found_error", "Not found")
        if h.get("x-api-key") != api_key:
            return self.error(401, "authentication_error", "invalid x-api-key")
        if problem:
            return self.error(400, "invalid_request_error", problem)
        mode = reply.get("mode")
        usage = reply.get("usage", DEFAULT_USAGE)
        texts, stop = None, "end_turn"
        if mode == "caption":
            texts = [json.dumps({"caption": reply.get("caption", "A quiet test picture."),
                                 "tags": reply.get("tags", ["test", "picture"])}, ensure_ascii=False)]
        elif mode == "split":
            whole = json.dumps({"caption": reply.get("caption", "Split reply."), "tags": ["a", "b"]})
            texts = [whole[:7], whole[7:]]
        elif mode == "prose":
            texts = ["This photo shows a family at the beach."]
        elif mode == "refusal":
            texts, stop = [], "refusal"
        elif mode == "error":
            return self.error(reply["status"], reply["type"], reply.get("message", ""))
        elif mode == "raw":
            return self.send(reply.get("status", 200), raw=reply["body"])
        elif mode == "hang":
            time.sleep(reply.get("ms", 30000) / 1000)
            texts = []
        self.send(200, {"id": "msg_test", "type": "message", "role": "assistant",
                        "content": [{"type": "text", "text": t} for t in texts],
                        "model": body.get("model") if isinstance(body, dict) else "", "stop_reason": stop,
                        "usage": usage})


server = ThreadingHTTPServer(("127.0.0.1", 0), H)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
out({"ready": True, "ca": ca, "base": "https://127.0.0.1:%d" % server.server_address[1]})
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    s = json.loads(line)
    with lock:
        if "schema" in s:
            conf["schema"] = s["schema"]
        if "next" in s:
            conf["next"].extend(s["next"])
        if "latency" in s:
            conf["latency"] = s["latency"]
    out({"set": True})
