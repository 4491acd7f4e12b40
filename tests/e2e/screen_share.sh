# One client cannot book the whole memory budget for its screens: past its
# share (a quarter) its next screen is refused while another client's is
# taken; and an attached terminal whose size the budget refuses is told so
# on its screen, the session keeping the size it had.
source "$(dirname "$0")/lib.bash"
PY=/usr/bin/python3
FL=$BUILD/ferrowlight
H=$TMP_ROOT/home
T="share$$"
TM=(tmux -L "$T" -f /dev/null)
cleanup_hooks+=('"${TM[@]}" kill-server 2>/dev/null')

# 64 MiB: a share is 16 MiB, and a few histories fill the whole budget.
FERROWLIGHT_MEMORY_BUDGET_MIB=64 NO_COLOR=1 "$FL" --home "$H" start >/dev/null 2>"$TMP_ROOT/daemon.log" &
DPID=$!
cleanup_hooks+=("kill -TERM $DPID 2>/dev/null; wait $DPID 2>/dev/null")
wait_for 30 "the daemon socket" accepts "$H/sock"
grep -q "memory budget for screens and scrollback: 64 MiB" "$TMP_ROOT/daemon.log" ||
  fail "the daemon did not take the asked budget: $(cat "$TMP_ROOT/daemon.log")"

# One control-mode connection asks for 500x300 windows (about 10 MiB each,
# idle): the first fits its share, the second does not; a `new` of the
# same size from another connection is taken beside them.
printf 'refresh-client -C 500x300\nnew-window cat\nnew-window cat\n' |
  timeout 20 "$FL" --home "$H" cc >"$TMP_ROOT/cc.out" 2>&1 || true
grep -q "one client's share of the daemon's memory budget" "$TMP_ROOT/cc.out" ||
  fail "the second 500x300 window of one client was not refused past its share: $(cat "$TMP_ROOT/cc.out")"
[ "$(grep -c '^%error' "$TMP_ROOT/cc.out")" = 1 ] || fail "not exactly one window refused: $(cat "$TMP_ROOT/cc.out")"
"$FL" --home "$H" new --cols 500 --rows 300 -- cat >/dev/null 2>"$TMP_ROOT/new.err" ||
  fail "another connection's 500x300 session beside the full share: $(cat "$TMP_ROOT/new.err")"

SMALL=$("$FL" --home "$H" new --cols 100 --rows 30 -- cat) || fail "the small session"
SMALL=$(echo "$SMALL" | grep -Eo '[0-9]+' | head -1)

# Histories of wide lines fill the rest of the budget.
LINE=$("$PY" -c 'print("".join("\x1b[3%dm%s" % (i % 8, "xyz"[i % 3]) for i in range(999)) + "\x1b[0m")')
printf '%s\n' "$LINE" >"$TMP_ROOT/line"
for i in 1 2 3 4 5; do
  "$FL" --home "$H" new --cols 1000 --rows 10 -- \
    sh -c "yes \"\$(cat '$TMP_ROOT/line')\" | head -n 3000; touch '$TMP_ROOT/filled$i'; exec cat" >/dev/null ||
    fail "history session $i"
done
for i in 1 2 3 4 5; do wait_for 60 "history $i written" test -e "$TMP_ROOT/filled$i"; done
full() {
  ! "$FL" --home "$H" new --cols 300 --rows 100 -- cat >/dev/null 2>"$TMP_ROOT/new.err" &&
    grep -q "more than is left of the daemon's memory budget" "$TMP_ROOT/new.err"
}
wait_for 30 "a budget too full for a 300x100 screen ($(cat "$TMP_ROOT/new.err" 2>/dev/null))" full

# A terminal attached at 100x30 grows to 300x100: refused, and told so.
"${TM[@]}" new-session -d -s main -x 100 -y 30 "$FL --home $H attach $SMALL 2>$TMP_ROOT/attach.err; sleep 600"
size_is() { "$FL" --home "$H" ls | grep -Eq "^$SMALL +[a-z]+ +$1 "; }
wait_for 10 "session $SMALL at the pane's size" size_is 100x30
"${TM[@]}" resize-window -t main -x 300 -y 100
shows() { "${TM[@]}" capture-pane -p -t main | grep -q "The session keeps 100x30: a 300x100 screen needs"; }
on_timeout() {
  echo "the pane:"; "${TM[@]}" capture-pane -p -t main | grep -v '^ *$' | tail -5 || true
  tail -3 "$TMP_ROOT/daemon.log" || true
}
wait_for 10 "the refusal on the attached terminal" shows
size_is 100x30 || fail "the refused size was taken: $("$FL" --home "$H" ls)"
grep -q "resize refused: a 300x100 screen needs" "$TMP_ROOT/daemon.log" || fail "the refusal is not in the log"
# A size that fits takes the notice away.
"${TM[@]}" resize-window -t main -x 100 -y 30
gone() { ! "${TM[@]}" capture-pane -p -t main | grep -q "The session keeps"; }
wait_for 10 "the notice to go once the size fits" gone
"$FL" --home "$H" ls >/dev/null || fail "ls after the refusals"
echo ok
