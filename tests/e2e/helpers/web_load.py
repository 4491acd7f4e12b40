"""Fills the web-client server past its cap of connections from one source
that have sent no request: each one beyond it closes the oldest, a request
made then is answered within a second, connections from another source
still find room without closing any, and the idle ones left are cut at the
10 s read deadline.
Usage: web_load.py PORT"""
import select
import socket
import sys
import time

PORT = int(sys.argv[1])
CAP = 192  # waiting connections from one source
ROOM = 64  # what is left of the 256 for other sources
IDLE = 300


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def connect(source="127.0.0.1"):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=5, source_address=(source, 0))
    s.setblocking(False)
    return s


def closed_without_bytes(s, within):
    ready, _, _ = select.select([s], [], [], within)
    if not ready:
        return False
    try:
        data = s.recv(1)
    except ConnectionResetError:
        data = b""
    if data:
        fail("an idle connection got bytes: %r" % data)
    return True


held = []
for _ in range(IDLE):
    held.append((connect(), time.monotonic()))
    time.sleep(0.002)  # accepted in the order they were made

# A request now is admitted at once, making room by closing the idle one
# that waited longest.
start = time.monotonic()
s = connect()
s.sendall(b"GET /index.html HTTP/1.1\r\nHost: t\r\n\r\n")
answer = b""
while time.monotonic() - start < 5:
    ready, _, _ = select.select([s], [], [], 0.2)
    if ready:
        data = s.recv(65536)
        if not data:
            break
        answer += data
took = time.monotonic() - start
if not answer.startswith(b"HTTP/1.1 200 OK\r\n"):
    fail("the request after %d idle connections got %r after %.2f s" % (IDLE, answer[:60], took))
if took > 1.0:
    fail("the request after %d idle connections was answered after %.2f s" % (IDLE, took))
s.close()

# The oldest ones made room: one for each connection beyond the cap.
evicted = IDLE + 1 - CAP
for i, (c, _) in enumerate(held[:evicted]):
    if not closed_without_bytes(c, 2.0):
        fail("idle connection %d of the oldest %d is still open" % (i, evicted))
    c.close()
held = held[evicted:]
# Another source's connections take the room left; none of them closes one
# from the first source before its deadline (checked below).
for _ in range(ROOM - 1):
    held.append((connect("127.0.0.2"), time.monotonic()))

# The rest said nothing: each is cut at the read deadline.
cut = {}
pending = {c: t for c, t in held}
deadline = time.monotonic() + 15
while pending and time.monotonic() < deadline:
    ready, _, _ = select.select(list(pending), [], [], 0.2)
    for c in ready:
        closed_without_bytes(c, 0)
        cut[c] = time.monotonic() - pending.pop(c)
if pending:
    fail("%d idle connections were still open after 15 s" % len(pending))
shortest, longest = min(cut.values()), max(cut.values())
if shortest < 9.5 or longest > 12.5:
    fail("idle connections were cut after %.2f to %.2f s, not at 10 s" % (shortest, longest))
print("ok %d idle, the request answered in %.3f s, %d oldest closed, %d from another source admitted, "
      "the rest cut after %.2f-%.2f s" % (IDLE, took, evicted, ROOM - 1, shortest, longest))
