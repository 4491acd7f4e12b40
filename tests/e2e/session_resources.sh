# What a session costs the daemon, counted from /proc: 500 `cat` sessions
# start under the usual soft descriptor limit of 1024, a running session
# holds at most two threads and five descriptors, and one whose child has
# exited gives back everything but its record: no thread, no descriptor.
# An exited session still attaches, captures, renames and is killed, and
# an upgrade carries the exited sessions without giving them any back.
source "$(dirname "$0")/lib.bash"
PY=/usr/bin/python3
FL=$BUILD/ferrowlight
T="res$$"
TMUX_CMD=(tmux -L "$T" -f /dev/null)
cleanup_hooks+=('"${TMUX_CMD[@]}" kill-server 2>/dev/null')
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
# One pgrep, not a readlink per child: on a busy machine those take minutes.
for c in $(pgrep -P "$DPID" -x cat); do kill -TERM "$c" 2>/dev/null || true; done
# One more session whose last screen has words on it.
LAST=$("$FL" --home "$H" new -- sh -c 'printf "last words\n"; exit 7')
M=$((N + 1))
exited() { [ "$("$FL" --home "$H" ls | awk 'NR > 1 && $2 ~ /^exit:/' | wc -l)" = $M ]; }
wait_for 60 "$M exited sessions" exited
count() { echo "$(($(threads) - T0)) threads, $(($(fds) - F0)) descriptors for $M exited sessions"; }
released() { [ $(($(threads) - T0)) -le 8 ] && [ $(($(fds) - F0)) -le 16 ]; }
on_timeout() { echo "exited: $(count)"; }
wait_for 30 "the exited sessions to give back their threads and descriptors" released
echo "exited: $(count)"

# What an exited session answers, as before.
# Whole outputs are matched: a reader that stops early would break the pipe.
listed() { local out; out=$("$FL" --home "$H" ls); grep -Eq "$1" <<<"$out"; }
listed "^$LAST +exit:7 " || fail "ls: $("$FL" --home "$H" ls | grep "^$LAST ")"
cc_capture() { printf 'capture-pane -p -t %%%s\n\n' "$1" | "$FL" --home "$H" cc 2>/dev/null; }
captured() { local out; out=$(cc_capture "$LAST"); [[ $out == *"last words"* ]]; }
captured || fail "capture-pane of the exited session: $(cc_capture "$LAST")"
# Attached in a terminal, it paints its last screen (kept in the typescript:
# the client gives the terminal back as it found it) and ends with its status.
"${TMUX_CMD[@]}" new-session -d -s main -x 100 -y 30 \
  "script -qfc '$FL --home $H attach $LAST' $TMP_ROOT/attach.raw; echo attach ended \$?; sleep 600"
pane() { "${TMUX_CMD[@]}" capture-pane -p -t main; }
shows_end() {
  local out raw; out=$(pane); raw=$(cat "$TMP_ROOT/attach.raw")
  [[ $out == *"attach ended 0"* && $raw == *"last words"* && $raw == *"session $LAST exited with status 7"* ]]
}
on_timeout() { pane; }
wait_for 20 "the attach to show the last screen and end" shows_end
"$FL" --home "$H" rename "$LAST" "words gone" || fail "rename of an exited session"
wait_for 10 "the new name" listed "^$LAST .*words gone"
released || fail "after attach, capture and rename: $(count)"

# An upgrade carries every exited session and gives none of them a thread
# or descriptor back.
cp "$FL" "$TMP_ROOT/candidate"
OUT=$("$FL" --home "$H" upgrade --exe "$TMP_ROOT/candidate" 2>"$TMP_ROOT/up.err") ||
  fail "upgrade failed: $(cat "$TMP_ROOT/up.err")"
case "$OUT" in *"($M sessions kept)") ;; *) fail "upgrade said: $OUT" ;; esac
wait_for 30 "the daemon after the upgrade" "$FL" --home "$H" ls
exited || fail "after the upgrade: $("$FL" --home "$H" ls | awk 'NR > 1 {print $2}' | sort | uniq -c)"
on_timeout() { echo "after the upgrade: $(count)"; }
wait_for 30 "the carried exited sessions to hold nothing" released
echo "after the upgrade: $(count)"
captured || fail "capture-pane after the upgrade: $(cc_capture "$LAST")"
listed "^$LAST +exit:7 .*words gone" || fail "ls after the upgrade: $("$FL" --home "$H" ls | grep "^$LAST ")"

"$FL" --home "$H" kill "$LAST" || fail "kill of an exited session"
"$FL" --home "$H" kill 1 || fail "kill of an exited session"
listed "^($LAST|1) " && fail "killed sessions are still listed"
[ "$("$FL" --home "$H" ls | awk 'NR > 1' | wc -l)" = $((M - 2)) ] || fail "ls at the end"
echo ok
