# What a session costs the daemon, counted from /proc: 500 `cat` sessions
# start under the usual soft descriptor limit of 1024, a running session
# holds at most two threads and five descriptors, and one whose child has
# exited gives back all but its record (one thread, two descriptors).
source "$(dirname "$0")/lib.bash"
PY=/usr/bin/python3
FL=$BUILD/ferrowlight
H=$TMP_ROOT/home
N=500

hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt $((N * 6 + 200)) ]; then
  echo "skipping: the hard descriptor limit $hard is too low for $N sessions"
  exit 0
fi
(ulimit -Sn 1024 && exec "$FL" --home "$H" start >/dev/null 2>"$TMP_ROOT/daemon.log") &
DPID=$!
cleanup_hooks+=("kill -TERM $DPID 2>/dev/null; wait $DPID 2>/dev/null")
wait_for 30 "the daemon socket" "$PY" -c 'import socket,sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$H/sock"

threads() { ls "/proc/$DPID/task" | wc -l; }
fds() { ls "/proc/$DPID/fd" | wc -l; }
"$FL" --home "$H" ls >/dev/null
T0=$(threads) F0=$(fds)

for i in $(seq $N); do
  "$FL" --home "$H" new -- cat >/dev/null 2>"$TMP_ROOT/new.err" ||
    fail "session $i did not start: $(cat "$TMP_ROOT/new.err")"
done
running() { [ "$("$FL" --home "$H" ls | awk 'NR > 1 && $2 == "running"' | wc -l)" = "$1" ]; }
wait_for 30 "$N running sessions" running $N
T1=$(threads) F1=$(fds)
echo "running: $(((T1 - T0))) threads, $(((F1 - F0))) descriptors for $N sessions"
[ $((T1 - T0)) -le $((N * 2 + 8)) ] || fail "$N sessions hold $((T1 - T0)) threads"
[ $((F1 - F0)) -le $((N * 5 + 16)) ] || fail "$N sessions hold $((F1 - F0)) descriptors"

# Every session's child ends (the daemon's children that run cat, by pid);
# the sessions stay listed as exited.
CAT=$(readlink -f "$(command -v cat)")
for c in $(cat /proc/"$DPID"/task/*/children); do
  if [ "$(readlink "/proc/$c/exe" 2>/dev/null)" = "$CAT" ]; then kill -TERM "$c" 2>/dev/null || true; fi
done
exited() { [ "$("$FL" --home "$H" ls | awk 'NR > 1 && $2 ~ /^exit:/' | wc -l)" = $N ]; }
wait_for 60 "$N exited sessions" exited
released() { [ $(($(threads) - T0)) -le $((N + 8)) ] && [ $(($(fds) - F0)) -le $((N * 2 + 16)) ]; }
on_timeout() { echo "exited: $(($(threads) - T0)) threads, $(($(fds) - F0)) descriptors for $N sessions"; }
wait_for 30 "the exited sessions to give back their threads and descriptors" released
on_timeout
"$FL" --home "$H" kill 1 || fail "kill of an exited session"
"$FL" --home "$H" ls >/dev/null || fail "ls at the end"
echo ok
