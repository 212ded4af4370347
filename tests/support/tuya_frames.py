"""The Tuya 3.3 frame format, written from the protocol description for the test fakes and
the benchmark's reference: AES-128-ECB with PKCS#7, framed with prefix, seq, command,
length, payload, CRC-32 and suffix."""
import json
import struct
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEADER = b"3.3" + b"\0" * 12


def ecb(key, data, encipher):
    c = Cipher(algorithms.AES(key), modes.ECB())
    if encipher:
        n = 16 - len(data) % 16
        data = data + bytes([n]) * n
        e = c.encryptor()
        return e.update(data) + e.finalize()
    d = c.decryptor()
    out = d.update(data) + d.finalize()
    n = out[-1]
    if n == 0 or n > 16:
        raise ValueError("bad padding")
    return out[:-n]


def frame(seq, cmd, payload):
    head = struct.pack(">IIII", 0x000055AA, seq, cmd, len(payload) + 8) + payload
    return head + struct.pack(">II", zlib.crc32(head) & 0xFFFFFFFF, 0x0000AA55)


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


def request(key, seq, cmd, body):
    """A frame as a client sends it."""
    if body is None:
        return frame(seq, cmd, b"")
    ct = ecb(key, compact(body), True)
    return frame(seq, cmd, ct if cmd in (9, 10) else HEADER + ct)


def reply(key, seq, cmd, body, rc=0, header=True):
    """A frame as a device answers: return code word, version header, ciphertext."""
    payload = struct.pack(">I", rc)
    if body is not None:
        data = body if isinstance(body, bytes) else compact(body)
        payload += (HEADER if header else b"") + ecb(key, data, True)
    return frame(seq, cmd, payload)


def read_frame(sock):
    """(seq, cmd, payload) of the next frame, or None at the end of the stream."""
    head = recv_exact(sock, 16)
    if head is None:
        return None
    _, seq, cmd, length = struct.unpack(">IIII", head)
    body = recv_exact(sock, length)
    if body is None:
        return None
    return seq, cmd, body[:-8]


def decode_request(key, cmd, payload):
    if not payload:
        return None
    if payload[:3] == b"3.3":
        payload = payload[15:]
    return json.loads(ecb(key, payload, False))


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf
