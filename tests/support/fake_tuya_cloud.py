#!/usr/bin/env python3
"""The Tuya cloud OpenAPI for tests: seven HTTPS listeners on 127.0.0.1 standing for the seven
data centres, with a CA and certificate made by openssl in the given folder.

  fake_tuya_cloud.py DIR ACCESS_ID SECRET

The first line on standard output is {"ready": true, "ca": path, "bases": [7 URLs]}. Every
request is reported as {"endpoint": i, "path": p, "sign_ok": b, "token": t}. Standard input
takes per-endpoint settings: {"endpoint": i, "token": "ok"|"refuse"|"false",
"devices": {id: {"local_key": ..., "name": ..., ...}}, "raw": text served instead}.
Signatures are checked as the OpenAPI builds them: HMAC-SHA256 with the secret over
access id + token + t + "GET\\n" + sha256("") + "\\n\\n" + path, upper-case hex.
"""
import hashlib
import hmac
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from testca import make_loopback_cert

folder, access_id, secret = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
conf = [{"token": "ok", "devices": {}, "raw": None} for _ in range(7)]


def out(obj):
    with lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


ca, cert, key = make_loopback_cert(folder, "Test cloud CA")
EMPTY = hashlib.sha256(b"").hexdigest()


def handler(index):
    class H(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            h = {k.lower(): v for k, v in self.headers.items()}
            token = h.get("access_token", "")
            msg = h.get("client_id", "") + token + h.get("t", "") + "GET\n" + EMPTY + "\n\n" + self.path
            want = hmac.new(secret.encode(), msg.encode(), hashlib.sha256).hexdigest().upper()
            ok = (h.get("client_id") == access_id and h.get("sign") == want and
                  h.get("sign_method") == "HMAC-SHA256")
            out({"endpoint": index, "path": self.path, "sign_ok": ok, "token": token})
            c = conf[index]
            if c["raw"] is not None:
                body = c["raw"].encode()
            elif not ok:
                body = json.dumps({"success": False, "code": 1004, "msg": "sign invalid"}).encode()
            elif self.path == "/v1.0/token?grant_type=1":
                if c["token"] == "refuse":
                    self.send_response(500)
                    self.end_headers()
                    return
                if c["token"] == "false":
                    body = json.dumps({"success": False, "code": 2009, "msg": "clientId is invalid"}).encode()
                else:
                    body = json.dumps({"success": True, "result": {"access_token": "tok%d" % index}}).encode()
            else:
                dev = None
                for prefix in ("/v1.0/devices/", "/v1.1/iot-03/devices/"):
                    if self.path.startswith(prefix):
                        dev = c["devices"].get(self.path[len(prefix):])
                if dev is None or token != "tok%d" % index:
                    body = json.dumps({"success": False, "code": 1106, "msg": "permission deny"}).encode()
                else:
                    body = json.dumps({"success": True, "result": dev}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
    return H


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
bases = []
for i in range(7):
    srv = ThreadingHTTPServer(("127.0.0.1", 0), handler(i))
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    bases.append("https://127.0.0.1:%d" % srv.server_address[1])
    threading.Thread(target=srv.serve_forever, daemon=True).start()
out({"ready": True, "ca": ca, "bases": bases})

while True:
    line = sys.stdin.readline()
    if not line:
        break
    if line.strip():
        req = json.loads(line)
        conf[int(req.pop("endpoint"))].update(req)
        out({"set": True})
