#!/usr/bin/env bash
# What sessions can make the daemon hold through its GitHub proxy. With 4,096
# descriptors the proxy takes 1,024 connections and one session 128 of them:
# past the proxy's cap a connection is closed at once, past a session's a
# CONNECT is refused with 503 (and one warning) while another session's
# still goes through; the daemon's socket answers within a second all along.
# Intercepted heads past 64 KiB are refused, and once 128 connections
# holding unfinished 400 KB heads are closed the daemon's memory is back
# within 16 MB of where it was.
source "$(dirname "$0")/lib.bash"
FL=$BUILD/ferrowlight
HOLD=$FERROWLIGHT_SOURCE_DIR/tests/e2e/helpers/proxy_hold.py
PY=/usr/bin/python3
H=$TMP_ROOT/home
mkdir -p "$H"
(ulimit -n 4096 && NO_COLOR=1 SPDLOG_LEVEL=info exec "$FL" --home "$H" start >"$TMP_ROOT/banner" 2>"$TMP_ROOT/log") &
DPID=$!
cleanup_hooks+=("kill -TERM $DPID 2>/dev/null; wait $DPID 2>/dev/null")
wait_for 60 "the daemon to answer" "$FL" --home "$H" ls
PPORT=$(grep -o 'github proxy on 127.0.0.1:[0-9]*' "$TMP_ROOT/log" | head -1 | sed 's/.*://')
[ -n "$PPORT" ] || fail "no proxy port in the log: $(cat "$TMP_ROOT/log")"
ls_ms() {
  local t0 t1
  t0=$(date +%s%N)
  "$FL" --home "$H" ls >/dev/null || fail "ls failed"
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$DPID/status"; }

# A peer that holds every tunnel until its client closes.
"$PY" -c '
import socket, sys, threading
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(512)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
def hold(c):
    while c.recv(65536): pass
    c.close()
while True:
    threading.Thread(target=hold, args=(s.accept()[0],), daemon=True).start()
' "$TMP_ROOT/peer.port" &
cleanup_hooks+=("kill $!")
wait_for 10 "the tunnels' peer" test -s "$TMP_ROOT/peer.port"
PEER=127.0.0.1:$(cat "$TMP_ROOT/peer.port")

# The proxy's cap: connections that never say CONNECT, from outside any session.
"$PY" - "$PPORT" >"$TMP_ROOT/raw" <<'PY' &
import select, socket, sys, time
held = {}
for _ in range(1100):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    held[s.fileno()] = s
poll = select.poll()
for fd in held:
    poll.register(fd, select.POLLIN)
closed, until = set(), time.monotonic() + 10
while len(closed) < len(held) - 1024 and time.monotonic() < until:
    for fd, _ in poll.poll(200):
        if held[fd].recv(1) == b"":
            closed.add(fd)
            poll.unregister(fd)
print(len(held) - len(closed), len(closed), flush=True)
time.sleep(3)
PY
RAW=$!
wait_for 30 "the raw connections" test -s "$TMP_ROOT/raw"
MS=$(ls_ms)
read -r open closed <"$TMP_ROOT/raw"
[ "$open" = 1024 ] && [ "$closed" = 76 ] || fail "past the proxy's cap: $open held, $closed closed"
[ "$MS" -lt 1000 ] || fail "ls took $MS ms with the proxy at its cap"
grep -q 'github proxy: 1024 connections open, the most it takes; refusing more' "$TMP_ROOT/log" || fail "no warning at the cap"
wait "$RAW" || true

# A session's cap: its 129th tunnel is refused, another session's is not.
session_hold() {  # name mode count target
  "$FL" --home "$H" new -- "$PY" "$HOLD" "$2" "$3" "$4" "$TMP_ROOT/$1.codes" >/dev/null
  wait_for 60 "session $1's connections" test -s "$TMP_ROOT/$1.codes"
}
release() { touch "$TMP_ROOT/$1.codes.release"; }
session_hold many tunnels 129 "$PEER"
session_hold other tunnels 1 "$PEER"
MS=$(ls_ms)
[ "$(head -128 "$TMP_ROOT/many.codes" | sort -u)" = 200 ] || fail "a session's tunnels under its cap: $(sort "$TMP_ROOT/many.codes" | uniq -c)"
[ "$(tail -1 "$TMP_ROOT/many.codes")" = "503 ferrowlight github proxy: too many connections for this session" ] ||
  fail "the tunnel past the session's cap: $(tail -1 "$TMP_ROOT/many.codes")"
[ "$(cat "$TMP_ROOT/other.codes")" = 200 ] || fail "another session's tunnel: $(cat "$TMP_ROOT/other.codes")"
[ "$MS" -lt 1000 ] || fail "ls took $MS ms with a session at its cap"
[ "$(grep -c 'proxy connections open, the most a session may hold; refusing more' "$TMP_ROOT/log")" = 1 ] ||
  fail "the session's warning: $(grep 'the most a session' "$TMP_ROOT/log")"
release many
release other

# Unfinished heads: refused past 64 KiB, and their memory is given back.
wait_for 30 "the tunnels to close" sh -c "[ \$(ls /proc/$DPID/fd | wc -l) -lt 200 ]"
BEFORE=$(rss_kb)
session_hold heads heads 128 api.github.com:443
[ "$(sort -u "$TMP_ROOT/heads.codes")" = 200 ] || fail "the intercepted CONNECTs: $(sort "$TMP_ROOT/heads.codes" | uniq -c)"
PEAK=$(rss_kb)
release heads
back() { [ "$(rss_kb)" -lt $((BEFORE + 16384)) ]; }
on_timeout() { echo "RSS: $BEFORE kB before, $PEAK kB with the heads held, $(rss_kb) kB after"; }
wait_for 15 "the daemon's memory to come back within 16 MB" back
[ "$(ls_ms)" -lt 1000 ] || fail "ls after the heads"
echo "RSS: $BEFORE kB before, $PEAK kB with the heads held, $(rss_kb) kB after" >&2
echo PASS
