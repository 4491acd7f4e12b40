#!/usr/bin/python3
"""Opens connections through the session's GitHub proxy and holds them.

  proxy_hold.py tunnels N HOST:PORT OUT   N CONNECTs to HOST:PORT
  proxy_hold.py heads N HOST:PORT OUT     N intercepted connections, each
                                          with an unfinished 400 KB head

Writes one status per connection to OUT ("200", "503 <body>", "closed"),
then waits for OUT.release and closes everything.
"""
import base64
import os
import socket
import ssl
import sys
import time
import urllib.parse

mode, n, target, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
proxy = urllib.parse.urlsplit(os.environ["HTTPS_PROXY"])
auth = base64.b64encode(f"{proxy.username}:{proxy.password}".encode()).decode()
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
tls.check_hostname = False
tls.verify_mode = ssl.CERT_NONE
held, codes = [], []
for _ in range(n):
    s = socket.create_connection((proxy.hostname, proxy.port), timeout=10)
    s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\nProxy-Authorization: Basic {auth}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        b = s.recv(1)
        if not b:
            break
        head += b
    if not head:
        codes.append("closed")
        continue
    code = head.split(b" ")[1].decode()
    if code != "200":
        length = int([l for l in head.decode().split("\r\n") if l.lower().startswith("content-length:")][0].split(":")[1])
        body = b""
        while len(body) < length:
            body += s.recv(length - len(body))
        codes.append(code + " " + body.decode().strip())
        continue
    codes.append(code)
    if mode == "heads":
        s = tls.wrap_socket(s, server_hostname=target.split(":")[0])
        s.settimeout(2)
        try:
            s.sendall(b"GET / HTTP/1.1\r\nHost: api.github.com\r\nX-Pad: " + b"a" * 400000)
        except (OSError, ssl.SSLError):
            pass  # refused part way: the proxy stopped reading
    held.append(s)
with open(out + ".tmp", "w") as f:
    f.write("\n".join(codes) + "\n")
os.rename(out + ".tmp", out)
while not os.path.exists(out + ".release"):
    time.sleep(0.05)
for s in held:
    s.close()
