# What big screens cost the daemon, from /proc: ten blank 1000x1000
# sessions add less than 10 MB; one that fills its screen and history
# stays within what its screen and scrollback may take; idle big screens
# book nothing of the daemon's memory budget, so beside as many as their
# whole screens would fill it a small session still starts and an earlier
# one keeps all of its new history.
source "$(dirname "$0")/lib.bash"
PY=/usr/bin/python3
FL=$BUILD/ferrowlight
H=$TMP_ROOT/home
T="budget$$"
TMUX_CMD=(tmux -L "$T" -f /dev/null)
cleanup_hooks+=('"${TMUX_CMD[@]}" kill-server 2>/dev/null')

NO_COLOR=1 "$FL" --home "$H" start >/dev/null 2>"$TMP_ROOT/daemon.log" &
DPID=$!
cleanup_hooks+=("kill -TERM $DPID 2>/dev/null; wait $DPID 2>/dev/null")
wait_for 30 "the daemon socket" "$PY" -c 'import socket,sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$H/sock"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$DPID/status"; }
running() { [ "$("$FL" --home "$H" ls | awk 'NR > 1 && $2 == "running"' | wc -l)" = "$1" ]; }
"$FL" --home "$H" ls >/dev/null
"$FL" --home "$H" new -- cat >/dev/null
wait_for 10 "the first session" running 1
R0=$(rss_kb)
for i in $(seq 10); do
  "$FL" --home "$H" new --cols 1000 --rows 1000 -- cat >/dev/null || fail "1000x1000 session $i"
done
wait_for 30 "eleven running sessions" running 11
R1=$(rss_kb)
echo "ten 1000x1000 sessions: $(((R1 - R0) / 1024)) MB"
[ $((R1 - R0)) -lt $((10 * 1024)) ] || fail "ten blank 1000x1000 sessions took $(((R1 - R0) / 1024)) MB"

# A session that fills its whole screen and 3,000 rows of history with
# coloured text: both screens at 1000x1000 are 69 MiB, the scrollback 64 MiB.
LINE=$("$PY" -c 'print("\x1b[31m" + "x" * 999 + "\x1b[0m")')
printf '%s\n' "$LINE" >"$TMP_ROOT/line"
"$FL" --home "$H" new --cols 1000 --rows 1000 -- sh -c "yes \"\$(cat '$TMP_ROOT/line')\" | head -n 4000; touch '$TMP_ROOT/filled'; exec cat" >/dev/null
# The PTY holds little: once the writer is done, the daemon has read nearly all.
wait_for 60 "the filled screen" test -e "$TMP_ROOT/filled"
R2=$(rss_kb)
echo "a filled 1000x1000 session: $(((R2 - R1) / 1024)) MB"
[ $((R2 - R1)) -lt $((160 * 1024)) ] || fail "a filled 1000x1000 session took $(((R2 - R1) / 1024)) MB"

# The budget, as the daemon tells it, in 1000x1000 screens. As many idle
# big sessions as their whole screens would fill it with book next to
# nothing: a small `new` still fits, and a session made before them keeps
# every line it prints afterwards.
BUDGET=$(sed -n 's/.*memory budget for screens and scrollback: \([0-9]*\) MiB.*/\1/p' "$TMP_ROOT/daemon.log" | head -1)
[ -n "$BUDGET" ] || fail "the daemon did not log its memory budget: $(cat "$TMP_ROOT/daemon.log")"
MAX=$((BUDGET / 69 + 2))
if [ "$MAX" -gt 600 ]; then
  echo "skipping the filled budget: a budget of $BUDGET MiB holds more than 600 big screens"
  exit 0
fi
mkfifo "$TMP_ROOT/go"
EARLY=$("$FL" --home "$H" new --cols 80 --rows 24 -- sh -c "cat '$TMP_ROOT/go' >/dev/null; seq -f 'early line %g' 5000; touch '$TMP_ROOT/printed'; exec cat") ||
  fail "the earlier session"
EARLY=$(echo "$EARLY" | grep -Eo '[0-9]+' | head -1)
for i in $(seq "$MAX"); do
  "$FL" --home "$H" new --cols 1000 --rows 1000 -- cat >/dev/null 2>"$TMP_ROOT/new.err" ||
    fail "idle 1000x1000 session $i of $MAX was refused: $(cat "$TMP_ROOT/new.err")"
done
R3=$(rss_kb)
echo "RSS with $MAX more idle big screens: $((R3 / 1024)) MB"
ID=$("$FL" --home "$H" new --cols 80 --rows 24 -- cat 2>"$TMP_ROOT/new.err") ||
  fail "an 80x24 session beside $MAX idle big ones: $(cat "$TMP_ROOT/new.err")"
ID=$(echo "$ID" | grep -Eo '[0-9]+' | head -1)
echo go >"$TMP_ROOT/go"
wait_for 30 "the earlier session's lines" test -e "$TMP_ROOT/printed"
# Its history, as control mode captures it: every one of the 5,000 lines.
lines_kept() {
  printf 'capture-pane -p -S -6000 -t %%%s\n' "$EARLY" | timeout 10 "$FL" --home "$H" cc 2>/dev/null |
    grep -c '^early line [0-9]* *$' || true
}
kept_all() { [ "$(lines_kept)" = 5000 ]; }
wait_for 20 "all 5000 lines in the earlier session's history (kept $(lines_kept))" kept_all

# The daemon goes on: a client attached to the small session resizes it.
"$FL" --home "$H" ls >/dev/null || fail "ls beside the big screens"
"${TMUX_CMD[@]}" new-session -d -s main -x 100 -y 30 "$FL --home $H attach $ID 2>$TMP_ROOT/attach.err; sleep 600"
size_is() { "$FL" --home "$H" ls | grep -Eq "^$ID +running +$1 "; }
wait_for 10 "the small session at the pane's size" size_is 100x30
"${TMUX_CMD[@]}" resize-window -t main -x 120 -y 40
wait_for 10 "a resize that fits" size_is 120x40
"$FL" --home "$H" kill "$ID" || fail "kill after the big screens"
echo ok
