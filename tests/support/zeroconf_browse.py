#!/usr/bin/python3
"""An mDNS browser for tests, independent of ours: python3-zeroconf watching one service type.

  zeroconf_browse.py _hap._tcp.local.

The first line is {"ready": true}. Each time an instance appears or its records change, one
JSON line {"name", "port", "addresses", "txt": {key: value}} follows. Runs until its standard
input ends.
"""
import json
import queue
import socket
import sys
import threading

from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

kind = sys.argv[1] if len(sys.argv) > 1 else "_hap._tcp.local."
names = queue.Queue()
out_lock = threading.Lock()


def say(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def on_change(zeroconf, service_type, name, state_change):
    if state_change in (ServiceStateChange.Added, ServiceStateChange.Updated):
        names.put(name)


def resolve(zc):
    while True:
        name = names.get()
        if name is None:
            return
        info = zc.get_service_info(kind, name, timeout=3000)
        if info is None:
            continue
        txt = {}
        for k, v in (info.properties or {}).items():
            txt[k.decode("utf-8", "replace")] = None if v is None else v.decode("utf-8", "replace")
        say({
            "name": name,
            "port": info.port,
            "addresses": [socket.inet_ntoa(a) for a in info.addresses if len(a) == 4],
            "txt": txt,
        })


def main():
    zc = Zeroconf()
    worker = threading.Thread(target=resolve, args=(zc,), daemon=True)
    worker.start()
    ServiceBrowser(zc, kind, handlers=[on_change])
    say({"ready": True})
    try:
        sys.stdin.read()
    finally:
        names.put(None)
        zc.close()


if __name__ == "__main__":
    main()
