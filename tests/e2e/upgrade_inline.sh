# A terminal attached inline across an upgrade gets every line the session
# printed meanwhile as output, not only in the repaint: the pane's history
# holds a 10 ms counter without a number lost or repeated, over two upgrades.
source "$(dirname "$0")/lib.bash"
FL="$BUILD/ferrowlight"
H="$TMP_ROOT/home"
mkdir -p "$H"
T="inline$$"
# A long history, and a repaint's clear must not push the screen into it:
# the history then holds exactly what scrolled off.
printf 'set -g history-limit 100000\nset -g scroll-on-clear off\n' >"$TMP_ROOT/tmux.conf"
TM=(tmux -L "$T" -f "$TMP_ROOT/tmux.conf")
cleanup_hooks+=('"${TM[@]}" kill-server 2>/dev/null')

"$FL" --home "$H" start >"$TMP_ROOT/out" 2>"$TMP_ROOT/err" &
DPID=$!
cleanup_hooks+=('kill -TERM $DPID 2>/dev/null; wait $DPID 2>/dev/null')
wait_for 30 "the daemon to answer" "$FL" --home "$H" ls
"$FL" --home "$H" new -- sh -c 'i=0; while [ $i -lt 100000 ]; do i=$((i+1)); echo "tick $i"; sleep .01; done; exec sleep 600' >/dev/null
"${TM[@]}" new-session -d -x 100 -y 30 "$FL --home $H attach 1 2>$TMP_ROOT/attach.err; sleep 600"
# The pane as captured once it shows a line matching $1: a capture taken
# while the pane is being repainted (as after each hand-over) can show none.
shows() { "${TM[@]}" capture-pane -p >"$TMP_ROOT/shown" && grep -qx "$1" "$TMP_ROOT/shown"; }
last() { grep -Eo '^tick [0-9]+$' "$TMP_ROOT/shown" | tail -1 | cut -d' ' -f2; }
wait_for 10 "ticks in the pane" shows 'tick [0-9]*'
FIRST=$(last)

cp "$FL" "$TMP_ROOT/candidate"
for n in 1 2; do
  "$FL" --home "$H" upgrade --exe "$TMP_ROOT/candidate" >/dev/null 2>"$TMP_ROOT/up.err" || fail "upgrade $n: $(cat "$TMP_ROOT/up.err")"
  grep -q "viewer [0-9]* resumed (attach)" "$TMP_ROOT/err" || fail "the attached client was not carried"
  wait_for 10 "a tick after upgrade $n" shows 'tick [0-9]*'
  t=$(last)
  wait_for 20 "tick $((t + 50)) after upgrade $n" shows "tick $((t + 50))"
done

# The whole history, from the first tick seen to the last: every number once, in order.
"${TM[@]}" capture-pane -p -S - | grep -Eo '^tick [0-9]+$' | cut -d' ' -f2 >"$TMP_ROOT/ticks"
awk -v first="$FIRST" '$1 >= first' "$TMP_ROOT/ticks" | awk 'NR > 1 && $1 != prev + 1 { printf "tick %d follows %d\n", $1, prev; bad = 1 } { prev = $1 } END { exit bad }' >"$TMP_ROOT/holes" ||
  fail "the history has holes: $(head -5 "$TMP_ROOT/holes")"

kill -TERM "$DPID"
wait "$DPID" || true
echo ok
