"""A stand-in site over TLS for the social-site tests: the code-hosting site and package index
of the tool install, and the X syndication endpoint of the social jobs (a file per path, the
query ignored).

usage: release_site.py ADDR PORT ROOT LOG

Makes ROOT/ca.pem (a test CA) and a certificate for ADDR, builds a tiny "gallery-dl" wheel
under ROOT/simple/gallery-dl/, then serves ROOT. A file F with a sibling "F.cut" is sent with
its full Content-Length but only half its bytes before the connection is closed. Every
request path is appended to LOG, one a line.
"""
import base64
import hashlib
import http.server
import io
import os
import socketserver
import ssl
import sys
import zipfile

from testca import make_cert

addr, port, root, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d\n" % (name, digest, len(data))


def make_wheel(folder):
    name = "gallery_dl-1.0.0-py3-none-any.whl"
    files = {
        "gallery_dl/__init__.py": b"__version__ = '1.0.0'\n",
        "gallery_dl-1.0.0.dist-info/METADATA": b"Metadata-Version: 2.1\nName: gallery-dl\nVersion: 1.0.0\n",
        "gallery_dl-1.0.0.dist-info/WHEEL": b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = "".join(record_line(n, d) for n, d in files.items()) + "gallery_dl-1.0.0.dist-info/RECORD,,\n"
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for n, d in files.items():
            z.writestr(n, d)
        z.writestr("gallery_dl-1.0.0.dist-info/RECORD", record)
    index = os.path.join(folder, "simple", "gallery-dl")
    os.makedirs(index, exist_ok=True)
    with open(os.path.join(index, name), "wb") as f:
        f.write(buf.getvalue())
    sha = hashlib.sha256(buf.getvalue()).hexdigest()
    with open(os.path.join(index, "index.html"), "w") as f:
        f.write('<!DOCTYPE html><html><body><a href="%s#sha256=%s">%s</a></body></html>\n' % (name, sha, name))


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)

    def log_message(self, *a):
        pass

    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        path = self.translate_path(self.path)
        if os.path.isfile(path) and os.path.exists(path + ".cut"):
            with open(path, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        super().do_GET()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


_, cert, key = make_cert(root, "release test CA", addr)
make_wheel(root)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv = Server((addr, port), Handler)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
