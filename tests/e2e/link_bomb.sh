# A program that prints thousands of distinct hyperlinks, some far longer
# than any terminal keeps: the daemon holds only what it counts, and an
# attach to that session paints at once.
source "$(dirname "$0")/lib.bash"
PY=/usr/bin/python3
FL=$BUILD/ferrowlight
H=$TMP_ROOT/home
T="links$$"
TM=(tmux -L "$T" -f /dev/null)
cleanup_hooks+=('"${TM[@]}" kill-server 2>/dev/null')

NO_COLOR=1 "$FL" --home "$H" start >/dev/null 2>"$TMP_ROOT/daemon.log" &
DPID=$!
cleanup_hooks+=("kill -TERM $DPID 2>/dev/null; wait $DPID 2>/dev/null")
wait_for 30 "the daemon socket" "$PY" -c 'import socket,sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$H/sock"
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$DPID/status"; }
"$FL" --home "$H" ls >/dev/null
R0=$(rss_kb)

# 200 links of 1 MB and 4,096 of 4 kB, each on a line of its own: 216 MB
# of output; what a terminal keeps of it is 4,096 links of a few KiB.
cat >"$TMP_ROOT/bomb.py" <<'PYEOF'
import os, sys
out = os.fdopen(1, "wb", buffering=0)
for size, count in ((1000000, 200), (4000, 4096)):
    for i in range(count):
        uri = ("https://h/%d/%d/" % (size, i)).encode()
        uri += b"a" * (size - len(uri))
        out.write(b"\x1b]8;;" + uri + b"\x1b\\x\x1b]8;;\x1b\\\r\n")
out.write(b"bomb-done\r\n")
PYEOF
"$FL" --home "$H" new -- sh -c "$PY '$TMP_ROOT/bomb.py'; touch '$TMP_ROOT/done'; exec cat" >/dev/null || fail "the bomb session"
# The PTY holds little: once the writer is done, the daemon has read nearly all.
wait_for 120 "the bomb's output" test -e "$TMP_ROOT/done"
R1=$(rss_kb)
echo "the daemon after the link bomb: $(((R1 - R0) / 1024)) MB more"
[ $((R1 - R0)) -lt $((96 * 1024)) ] || fail "the link bomb added $(((R1 - R0) / 1024)) MB to the daemon"

ms() { echo $(($(date +%s%N) / 1000000)); }
t0=$(ms)
"${TM[@]}" new-session -d -x 100 -y 30 "$FL --home $H attach 1 2>$TMP_ROOT/attach.err; sleep 600"
until "${TM[@]}" capture-pane -p | grep -q bomb-done; do
  [ $(($(ms) - t0)) -le 1000 ] || fail "attach did not paint within 1 s: $("${TM[@]}" capture-pane -p | tail -3) $(cat "$TMP_ROOT/attach.err")"
  sleep 0.02
done
echo "attach painted in $(($(ms) - t0)) ms"
R2=$(rss_kb)
[ $((R2 - R0)) -lt $((96 * 1024)) ] || fail "the attach took the daemon to $(((R2 - R0) / 1024)) MB more"
"$FL" --home "$H" ls >/dev/null || fail "ls after the link bomb"
echo ok
