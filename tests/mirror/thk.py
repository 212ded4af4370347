#!/usr/bin/env python3
"""Reads and writes settings backup files with the standard library and python3-cryptography,
independently of the program:

  thk.py open FILE PASS          prints the manifest (with its key order) and every tar entry
  thk.py make OUT PASS SPEC      writes a file whose archive holds SPEC's entries, a JSON list of
                                 [name, text] pairs, "_manifest.json" first unless SPEC names it
  thk.py seal OUT PASS           seals the bytes on standard input as they stand
  thk.py jobs                    runs the JSON list of commands on standard input, each a list
                                 of the arguments above ("seal" takes the input file's path
                                 last), in one start of the interpreter
"""
import gzip
import io
import json
import os
import sys
import tarfile
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC


def key_of(password, salt):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=210000).derive(password.encode())


def seal(out, password, plain):
    salt, nonce = os.urandom(16), os.urandom(12)
    box = AESGCM(key_of(password, salt)).encrypt(nonce, plain, b"THK1")
    with open(out, "wb") as f:
        f.write(b"THK1" + salt + nonce + box)


def cmd_open(path, password, out=print):
    raw = open(path, "rb").read()
    assert raw[:4] == b"THK1", "magic"
    plain = AESGCM(key_of(password, raw[4:20])).decrypt(raw[20:32], raw[32:], b"THK1")
    assert plain[:2] == b"\x1f\x8b", "not gzip"
    entries, manifest, keys = [], None, []
    with tarfile.open(fileobj=io.BytesIO(gzip.decompress(plain)), mode="r:") as tar:
        for m in tar:
            entries.append({"name": m.name, "mode": m.mode, "size": m.size, "mtime": int(m.mtime),
                            "regular": m.isreg()})
            if m.name == "_manifest.json":
                text = tar.extractfile(m).read()
                manifest = json.loads(text)
                keys = [k for k, _ in json.loads(text, object_pairs_hook=lambda p: p)]
            elif m.name == "data/state.json":
                entries[-1]["text"] = tar.extractfile(m).read().decode()
    out(json.dumps({"manifest": manifest, "keys": keys, "entries": entries}))


def cmd_make(out, password, spec):
    items = json.loads(spec)
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:", format=tarfile.PAX_FORMAT) as tar:
        if not any(name == "_manifest.json" for name, _ in items):
            items = [["_manifest.json", json.dumps({"version": "py", "time": 1700000000, "host": "pyhost",
                                                     "os": "linux", "roots": {"/srv/photos": "photos"}})]] + items
        for name, text in items:
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.mtime = len(data), 0o600, int(time.time())
            tar.addfile(info, io.BytesIO(data))
    seal(out, password, gzip.compress(buf.getvalue()))


def main():
    cmd = sys.argv[1]
    if cmd == "open":
        cmd_open(sys.argv[2], sys.argv[3])
    elif cmd == "make":
        cmd_make(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "seal":
        seal(sys.argv[2], sys.argv[3], sys.stdin.buffer.read())
    elif cmd == "jobs":
        for job in json.load(sys.stdin):
            if job[0] == "open":
                cmd_open(job[1], job[2])
            elif job[0] == "make":
                cmd_make(job[1], job[2], json.dumps(job[3]))
            elif job[0] == "seal":
                seal(job[1], job[2], open(job[3], "rb").read())
            else:
                sys.exit("unknown job " + job[0])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
