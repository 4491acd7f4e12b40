# What big screens cost the daemon, from /proc: ten blank 1000x1000
# sessions add less than 10 MB; one that fills its screen and history
# stays within what its screen and scrollback may take; past the daemon's
# memory budget a new session, and a resize from an attached client, are
# refused with the budget's text while the daemon goes on serving.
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

# The budget, as the daemon tells it, in 1000x1000 screens.
BUDGET=$(sed -n 's/.*memory budget for screens and scrollback: \([0-9]*\) MiB.*/\1/p' "$TMP_ROOT/daemon.log" | head -1)
[ -n "$BUDGET" ] || fail "the daemon did not log its memory budget: $(cat "$TMP_ROOT/daemon.log")"
MAX=$((BUDGET / 68 + 2))
if [ "$MAX" -gt 600 ]; then
  echo "skipping the refusals: a budget of $BUDGET MiB holds more than 600 big screens"
  exit 0
fi
refused=""
for i in $(seq "$MAX"); do
  if ! "$FL" --home "$H" new --cols 1000 --rows 1000 -- cat >/dev/null 2>"$TMP_ROOT/new.err"; then
    refused=$i
    break
  fi
done
[ -n "$refused" ] || fail "$MAX more 1000x1000 sessions fit in a budget of $BUDGET MiB"
grep -q "a 1000x1000 screen needs 69 MiB, more than is left of the daemon's memory budget for screens and scrollback" \
  "$TMP_ROOT/new.err" || fail "the refusal says: $(cat "$TMP_ROOT/new.err")"
echo "refused after $((refused - 1)) more big sessions: $(cat "$TMP_ROOT/new.err")"
R3=$(rss_kb)
echo "RSS with every big screen: $((R3 / 1024)) MB"

# The daemon goes on: a small session still fits, and a client attached to
# it asks for a screen that does not.
"$FL" --home "$H" ls >/dev/null || fail "ls after the refusal"
ID=$("$FL" --home "$H" new --cols 80 --rows 24 -- cat) || fail "a small session after the refusal"
ID=$(echo "$ID" | grep -Eo '[0-9]+' | head -1)
"${TMUX_CMD[@]}" new-session -d -s main -x 100 -y 30 "$FL --home $H attach $ID 2>$TMP_ROOT/attach.err; sleep 600"
size_is() { "$FL" --home "$H" ls | grep -Eq "^$ID +running +$1 "; }
wait_for 10 "the small session at the pane's size" size_is 100x30
"${TMUX_CMD[@]}" resize-window -t main -x 1000 -y 1000
wait_for 10 "the refused resize in the log" grep -q "session $ID: resize refused: a 1000x1000 screen needs 69 MiB" "$TMP_ROOT/daemon.log"
size_is 100x30 || fail "the refused resize changed the session: $("$FL" --home "$H" ls)"
"${TMUX_CMD[@]}" resize-window -t main -x 120 -y 40
wait_for 10 "a resize that fits" size_is 120x40
"$FL" --home "$H" kill "$ID" || fail "kill after the refusals"
echo ok
