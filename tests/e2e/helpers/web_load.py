"""Holds the web-client server at its connection cap: 256 idle connections
are taken, the next requests wait unanswered, get answered as soon as held
connections go, and the idle ones are cut at the 10 s read deadline.
Usage: web_load.py PORT"""
import select
import socket
import sys
import time

PORT = int(sys.argv[1])
CAP = 256
EXTRA = 300 - CAP


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    s.setblocking(False)
    return s


held = []
for _ in range(CAP):
    held.append((connect(), time.monotonic()))
time.sleep(0.5)  # every one of them accepted by now

waiting = []
for _ in range(EXTRA):
    s = connect()
    s.sendall(b"GET /index.html HTTP/1.1\r\nHost: t\r\n\r\n")
    waiting.append(s)
ready, _, _ = select.select(waiting, [], [], 1.0)
if ready:
    fail("%d of the requests beyond the cap were answered while %d connections were held" % (len(ready), CAP))

# Letting go of as many held connections makes room for every waiting request.
for s, _ in held[:EXTRA]:
    s.close()
held = held[EXTRA:]
deadline = time.monotonic() + 5
answers = {s: b"" for s in waiting}
open_ = set(waiting)
while open_ and time.monotonic() < deadline:
    ready, _, _ = select.select(list(open_), [], [], 0.2)
    for s in ready:
        data = s.recv(65536)
        if not data:
            open_.discard(s)
        else:
            answers[s] += data
if open_:
    fail("%d waiting requests were not answered once room was made" % len(open_))
for s, a in answers.items():
    if not a.startswith(b"HTTP/1.1 200 OK\r\n"):
        fail("a waiting request got %r" % a[:60])
    s.close()

# The rest said nothing: each is cut at the read deadline.
cut = {}
pending = {s: t for s, t in held}
deadline = time.monotonic() + 15
while pending and time.monotonic() < deadline:
    ready, _, _ = select.select(list(pending), [], [], 0.2)
    for s in ready:
        try:
            data = s.recv(1)
        except ConnectionResetError:
            data = b""
        if data:
            fail("an idle connection got bytes: %r" % data)
        cut[s] = time.monotonic() - pending.pop(s)
if pending:
    fail("%d idle connections were still open after 15 s" % len(pending))
shortest, longest = min(cut.values()), max(cut.values())
if shortest < 9.5 or longest > 12.5:
    fail("idle connections were cut after %.2f to %.2f s, not at 10 s" % (shortest, longest))
print("ok %d held, %d waited, idle ones cut after %.2f-%.2f s" % (CAP, EXTRA, shortest, longest))
