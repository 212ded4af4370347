#!/usr/bin/env python3
"""Decrypts vault files from the format description alone, as an independent check.

  thv_decrypt.py index MASTER_HEX FILE         prints the index JSON
  thv_decrypt.py file MASTER_HEX FILE ID       writes the plaintext to standard output
"""
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def unseal(key, blob, aad):
    return AESGCM(key).decrypt(blob[:12], blob[12:], aad)


def main():
    kind, master, path = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3]
    data = open(path, "rb").read()
    if kind == "index":
        sys.stdout.write(unseal(master, data, b"th-vault-idx1").decode())
        return
    fid = sys.argv[4].encode()
    assert data[:4] == b"THV1"
    size = struct.unpack(">Q", data[4:12])[0]
    fkey = unseal(master, data[12:72], b"THFK" + fid + data[4:12])
    out, pos, chunk = bytearray(), 72, 0
    while len(out) < size:
        n = min(65536, size - len(out)) + 16
        nonce = b"\0" * 4 + struct.pack(">Q", chunk)
        out += AESGCM(fkey).decrypt(nonce, data[pos:pos + n], fid + struct.pack(">Q", chunk))
        pos, chunk = pos + n, chunk + 1
    assert pos == len(data)
    sys.stdout.buffer.write(bytes(out))


main()
