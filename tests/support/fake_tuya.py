#!/usr/bin/env python3
"""A Tuya Wi-Fi device for tests, speaking the local protocol 3.3 on TCP 6668.

Every frame it gets is reported on standard output as a JSON line {"conn": n, "cmd": c,
"seq": s, "body": deciphered body or null}; the first line is {"ready": true}. Lines on
standard input change its options while it runs, or ask for beacons:
{"beacon": {...json...}, "port": 6666, "enc": false, "to": "10.77.0.255", "count": 1}.

Options (--name value on the command line, or {"name": value} on standard input):
  id, key            the device id and its 16-character local key
  dps                the DPs it reports (JSON object text)
  refuse10           answer command 10 with the plain refusal "json obj data unvalid"
  empty_first        send a frame without payload before each answer
  set_reply          the answer to command 7: "ack" (return code 0, no payload), "none",
                     "rc1" (return code 1), "refuse" (a plain refusal text)
  bind               the address to listen on ("::" takes IPv4 and IPv6)
  hub                infrared hub mode: "new" (learns on DP 201, reports DP 202) or "old"
                     (learns on DP 1, reports learn_dp, "2" by default)
  code, learn_delay  the code reported after a study command, and after how many seconds
                     ("" reports nothing)
  first              a JSON list of values reported on the code's DP before the code
  drop_on_study      close the connection when a study command comes

{"rebind": ip} moves the listener to that address; {"beacon": ..., "every": s} repeats a
beacon every s seconds until {"beacon_stop": true}.
"""
import json
import os
import select
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tuya_frames as tf  # noqa: E402

opts = {"id": "dev1", "key": "0123456789abcdef", "dps": '{"1":true}', "refuse10": False,
        "empty_first": False, "set_reply": "ack", "bind": "::", "hub": "", "code": "",
        "learn_delay": "0.2", "first": "[]", "learn_dp": "2", "drop_on_study": False}
args = sys.argv[1:]
while args:
    k = args.pop(0).lstrip("-").replace("-", "_")
    if k in ("refuse10", "empty_first", "drop_on_study"):
        opts[k] = True
    else:
        opts[k] = args.pop(0)

lock = threading.Lock()
conns = [0]


def out(obj):
    with lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def serve(c, n):
    key = opts["key"].encode()
    while True:
        try:
            f = tf.read_frame(c)
        except OSError:
            f = None
        if f is None:
            out({"conn": n, "closed": True})
            c.close()
            return
        seq, cmd, payload = f
        try:
            body = tf.decode_request(key, cmd, payload)
        except Exception as e:  # noqa: BLE001
            body = {"undecodable": str(e)}
        out({"conn": n, "cmd": cmd, "seq": seq, "body": body})
        dps = json.loads(opts["dps"])
        if opts["empty_first"] and cmd in (10, 13):
            c.sendall(tf.frame(seq, cmd, b""))
        if cmd == 10 and opts["refuse10"]:
            c.sendall(tf.reply(key, seq, 10, b"json obj data unvalid", header=False))
        elif cmd == 10:
            c.sendall(tf.reply(key, seq, 8 if opts["empty_first"] else 10,
                               {"devId": opts["id"], "dps": dps}, header=opts["empty_first"]))
        elif cmd == 13:
            c.sendall(tf.reply(key, seq, 13, {"devId": opts["id"], "dps": dps}))
        elif cmd == 7:
            d = (body or {}).get("dps", {})
            study = opts["hub"] and (d.get("201") == '{"control":"study"}' or d.get("1") == "study")
            if study and opts["drop_on_study"]:
                c.close()
                out({"conn": n, "closed": True})
                return
            if study and opts["hub"] == ("new" if "201" in d else "old"):
                threading.Thread(target=learn, args=(c, key), daemon=True).start()
            r = opts["set_reply"]
            if r == "ack":
                c.sendall(tf.reply(key, seq, 7, None))
            elif r == "rc1":
                c.sendall(tf.reply(key, seq, 7, None, rc=1))
            elif r == "refuse":
                c.sendall(tf.reply(key, seq, 7, b"data format error, data unvalid"))


def learn(c, key):
    time.sleep(float(opts["learn_delay"]))
    dp = "202" if opts["hub"] == "new" else opts["learn_dp"]
    values = json.loads(opts["first"]) + ([opts["code"]] if opts["code"] else [])
    try:
        for v in values:
            c.sendall(tf.reply(key, 0, 8, {"devId": opts["id"], "dps": {dp: v}}))
    except OSError:
        pass


beaconing = [None]


def beacon_loop(req, stop):
    while not stop.is_set():
        beacon(req)
        stop.wait(float(req["every"]))


def beacon(req):
    body = req["beacon"]
    data = body.encode() if isinstance(body, str) else tf.compact(body)
    if req.get("enc"):
        data = tf.ecb(bytes.fromhex(req["key"]), data, True)
    else:
        data += b"\0" * int(req.get("zeros", 0))
    pkt = tf.frame(0, 19, struct.pack(">I", 0) + data)
    if "hex" in req:
        pkt = bytes.fromhex(req["hex"])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    for _ in range(int(req.get("count", 1))):
        s.sendto(pkt, (req.get("to", "255.255.255.255"), int(req.get("port", 6666))))
    s.close()


def listen():
    s = socket.socket(socket.AF_INET6 if ":" in opts["bind"] else socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if ":" in opts["bind"]:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind((opts["bind"], 6668))
    s.listen(16)
    return s


srv = listen()
out({"ready": True})

def command(req):
    global srv
    if "beacon" in req and "every" in req:
        if beaconing[0]:
            beaconing[0].set()
        beaconing[0] = threading.Event()
        threading.Thread(target=beacon_loop, args=(req, beaconing[0]), daemon=True).start()
        out({"sent": True})
    elif "beacon" in req:
        beacon(req)
        out({"sent": True})
    elif "beacon_stop" in req:
        if beaconing[0]:
            beaconing[0].set()
        out({"set": True})
    elif "rebind" in req:
        srv.close()
        opts["bind"] = req["rebind"]
        srv = listen()
        out({"set": True})
    else:
        opts.update(req)
        out({"set": True})


inbuf = b""
while True:
    # Standard input is read unbuffered: select sees nothing of lines a buffered reader holds.
    r, _, _ = select.select([srv, 0], [], [])
    if 0 in r:
        chunk = os.read(0, 65536)
        if not chunk:
            break
        inbuf += chunk
        while b"\n" in inbuf:
            line, inbuf = inbuf.split(b"\n", 1)
            if line.strip():
                command(json.loads(line))
        continue
    if srv in r:
        c, _ = srv.accept()
        conns[0] += 1
        threading.Thread(target=serve, args=(c, conns[0]), daemon=True).start()
