"""An SSH agent on SOCKET that offers the certificate in CERT_FILE and signs
with the Ed25519 key in OTHER_KEY, which is not the certificate's: what a
client holding someone else's certificate would send. Serves until killed.
Usage: wrong_key_agent.py SOCKET CERT_FILE OTHER_KEY"""
import base64
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives import serialization

SOCKET, CERT_FILE, OTHER_KEY = sys.argv[1:4]
cert_blob = base64.b64decode(open(CERT_FILE).read().split()[1])
other = serialization.load_ssh_private_key(open(OTHER_KEY, "rb").read(), password=None)

IDENTITIES_ANSWER, SIGN_RESPONSE, FAILURE = 12, 14, 5


def string(b):
    return struct.pack(">I", len(b)) + b


def answer(kind, body):
    if kind == 11:  # request identities
        return bytes([IDENTITIES_ANSWER]) + struct.pack(">I", 1) + string(cert_blob) + string(b"not mine")
    if kind == 13:  # sign request: key blob, data, flags
        n = struct.unpack(">I", body[:4])[0]
        rest = body[4 + n:]
        m = struct.unpack(">I", rest[:4])[0]
        data = rest[4:4 + m]
        return bytes([SIGN_RESPONSE]) + string(string(b"ssh-ed25519") + string(other.sign(data)))
    return bytes([FAILURE])


def read_exact(c, n):
    out = b""
    while len(out) < n:
        d = c.recv(n - len(out))
        if not d:
            return None
        out += d
    return out


server = socket.socket(socket.AF_UNIX)
server.bind(SOCKET)
server.listen(8)
while True:
    c, _ = server.accept()
    with c:
        while True:
            head = read_exact(c, 4)
            if head is None:
                break
            msg = read_exact(c, struct.unpack(">I", head)[0])
            if not msg:
                break
            reply = answer(msg[0], msg[1:])
            c.sendall(struct.pack(">I", len(reply)) + reply)
