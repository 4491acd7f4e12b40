"""A client of the control socket that speaks raw frames, encoded and
decoded by the capnp tool: what the command-line client never sends.

  raw_client.py SCHEMA SOCK upgrade NAME   prints the reply to upgrade NAME
  raw_client.py SCHEMA SOCK halfping N     sends half a ping frame, prints
        "half", waits for a line on stdin, sends the rest and prints the reply
"""
import socket
import struct
import subprocess
import sys

schema, path, mode, arg = sys.argv[1:5]


def encode(text):
    return subprocess.run(["capnp", "encode", schema, "Request"], input=text.encode(),
                          capture_output=True, check=True).stdout


def decode(body):
    return subprocess.run(["capnp", "decode", "--short", schema, "Reply"], input=body,
                          capture_output=True, check=True).stdout.decode().strip()


def frame(text):
    body = encode(text)
    return struct.pack("<I", len(body)) + body


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        got = s.recv(n - len(out))
        if not got:
            raise SystemExit("connection closed")
        out += got
    return out


def reply(s, skip=("sessionEvent", "sessions")):
    while True:
        n = struct.unpack("<I", recv_exact(s, 4))[0]
        text = decode(recv_exact(s, n))
        if not any(text.startswith("(" + k + " ") for k in skip):
            return text


s = socket.socket(socket.AF_UNIX)
s.connect(path)
s.sendall(frame('(hello = (protocolVersion = 2, auth = (local = void), client = (name = "raw")))'))
hello = reply(s)
assert hello.startswith("(helloOk"), hello
if mode == "upgrade":
    s.sendall(frame('(upgrade = (fileName = "%s"))' % arg))
    print(reply(s), flush=True)
elif mode == "halfping":
    data = frame("(ping = (value = %s))" % arg)
    cut = len(data) // 2
    s.sendall(data[:cut])
    print("half", flush=True)
    sys.stdin.readline()
    s.sendall(data[cut:])
    print(reply(s), flush=True)
