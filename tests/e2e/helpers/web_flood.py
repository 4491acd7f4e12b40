"""Floods the web-client server with connections that never send a request
(RATE a second for SECONDS, each held half a second) while DOWNLOADS
clients, started one after another over the flood, each fetch PATH, SIZE
bytes, reading it in pieces with short pauses as a slow reader does. The
flood comes from 127.0.0.1, the downloads from 127.0.0.2: the flood's
connections make room among themselves. Every download must arrive whole.
Usage: web_flood.py PORT PATH SIZE DOWNLOADS RATE SECONDS"""
import os
import resource
import socket
import sys
import threading
import time

PORT, PATH, SIZE, DOWNLOADS, RATE, SECONDS = (sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]),
                                              int(sys.argv[5]), float(sys.argv[6]))
PORT = int(PORT)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

results = []
lock = threading.Lock()


def download(i):
    got = 0
    head = b""
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=30, source_address=("127.0.0.2", 0))
        s.sendall(("GET %s HTTP/1.1\r\nhost: x\r\n\r\n" % PATH).encode())
        since_pause = 0
        while True:
            data = s.recv(65536)
            if not data:
                break
            if not head:
                head = data[:data.find(b"\r\n\r\n") + 4] if b"\r\n\r\n" in data else data
                data = data[len(head):]
            got += len(data)
            since_pause += len(data)
            # A reader that stops now and then: its answer waits on it.
            if since_pause >= 2 << 20:
                since_pause = 0
                time.sleep(0.05)
        s.close()
    except OSError as e:
        head = head or ("%s" % e).encode()
    with lock:
        results.append((i, got, head.split(b"\r\n")[0].decode(errors="replace")))


def flood(rate, seconds, out):
    held = []
    opened = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        due = int((time.monotonic() - start) * rate)
        while opened < due:
            try:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", PORT))
                held.append((time.monotonic(), s))
            except OSError:
                pass
            opened += 1
        now = time.monotonic()
        while held and now - held[0][0] > 0.5:
            held.pop(0)[1].close()
        time.sleep(0.001)
    for _, s in held:
        s.close()
    os.write(out, b"%d\n" % opened)


# The flood comes from processes of its own, as another program's would:
# the downloads do not wait on its interpreter.
flooders = []
for _ in range(2):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        flood(RATE / 2, SECONDS, w)
        os._exit(0)
    os.close(w)
    flooders.append((pid, r))
downloads = [threading.Thread(target=download, args=(i,)) for i in range(DOWNLOADS)]
for t in downloads:
    time.sleep(SECONDS * 0.7 / DOWNLOADS)
    t.start()
for t in downloads:
    t.join()
for pid, r in flooders:
    with os.fdopen(r) as f:
        results.append(("flood", int(f.read() or 0), ""))
    os.waitpid(pid, 0)
opened = sum(r[1] for r in results if r[0] == "flood")
bad = [r for r in results if r[0] != "flood" and r[1] != SIZE]
print("flood connections: %d" % opened)
for i, got, status in bad:
    print("download %d: %d of %d bytes (%s)" % (i, got, SIZE, status))
# A slow machine opens fewer than asked; the flood still counts while it
# fills the server's 256 slots many times over.
sys.exit(1 if bad or opened < 10 * 256 else 0)
