#!/usr/bin/env python3
"""A DoHome Wi-Fi plug for tests: answers the UDP text protocol on port 6091.

Every datagram it gets is reported on standard output as one JSON line
{"from": ip, "port": n, "data": text}; the first line is {"ready": true}. Lines on standard
input change its behaviour while it runs: a JSON object with any of the options below.

Options (command line as --name value, or on standard input as {"name": value}):
  id, type, name, sta_ip   the pong's fields ("sta_ip" empty by default)
  pong                     the whole pong text, instead of the fields
  pong_hex                 the whole pong as hex bytes (for bytes that are no UTF-8)
  twice                    answer every ping twice
  op                       the control answer's "op" value as text; "silent" answers nothing
  mute                     answer nothing at all
"""
import json
import os
import select
import socket
import sys

opts = {"id": "plug1", "type": "_Plug-1", "name": "Plug 1", "sta_ip": "", "pong": None, "pong_hex": None,
        "twice": False, "op": '{"res":0}', "mute": False}

args = sys.argv[1:]
while args:
    k = args.pop(0).lstrip("-").replace("-", "_")
    if k in ("twice", "mute"):
        opts[k] = True
    else:
        opts[k] = args.pop(0)


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 6091))
out({"ready": True})

inbuf = b""
while True:
    # Standard input is read unbuffered: select sees nothing of lines a buffered reader holds.
    r, _, _ = select.select([s, 0], [], [])
    if 0 in r:
        chunk = os.read(0, 65536)
        if not chunk:
            break
        inbuf += chunk
        while b"\n" in inbuf:
            line, inbuf = inbuf.split(b"\n", 1)
            if line.strip():
                opts.update(json.loads(line))
                out({"set": True})
    if s not in r:
        continue
    data, (ip, port) = s.recvfrom(4096)
    text = data.decode("utf-8", "replace")
    out({"from": ip, "port": port, "data": text})
    if opts["mute"]:
        continue
    if text.startswith("cmd=ping"):
        if opts["pong_hex"] is not None:
            pong = bytes.fromhex(opts["pong_hex"])
        elif opts["pong"] is not None:
            pong = opts["pong"].encode()
        else:
            pong = ("cmd=pong&device_id=%s&sta_ip=%s&device_name=%s&device_type=%s" % (
                opts["id"], opts["sta_ip"], opts["name"], opts["type"])).encode()
        for _ in range(2 if opts["twice"] else 1):
            s.sendto(pong, (ip, port))
    elif text.startswith("cmd=ctrl"):
        if opts["op"] != "silent":
            s.sendto(("cmd=ctrl&op=%s" % opts["op"]).encode(), (ip, port))
