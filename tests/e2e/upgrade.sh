# In-place upgrade of a running daemon: two sessions printing a counter, one
# attached in a tmux pane, a control connection holding half a request. The
# daemon keeps its process id, runs the new file, keeps every child and
# screen; the pane's counter goes on without a number lost or repeated.
# Then what must not upgrade: bad names, a candidate that cannot be run
# after its probe, and a second upgrade while one runs.
source "$(dirname "$0")/lib.bash"
FL="$BUILD/ferrowlight"
SCHEMA="$FERROWLIGHT_SOURCE_DIR/schema/ferrowlight.capnp"
RAW=(/usr/bin/python3 "$FERROWLIGHT_SOURCE_DIR/tests/e2e/helpers/raw_client.py" "$SCHEMA")
H="$TMP_ROOT/home"
mkdir -p "$H"
T="test$$"
TMUX_CMD=(tmux -L "$T" -f /dev/null)
cleanup_hooks+=('"${TMUX_CMD[@]}" kill-server 2>/dev/null')

"$FL" --home "$H" start >"$TMP_ROOT/out" 2>"$TMP_ROOT/err" &
DPID=$!
cleanup_hooks+=('kill -TERM $DPID 2>/dev/null; wait $DPID 2>/dev/null')
wait_for 30 "the daemon to answer" "$FL" --home "$H" ls
ORIGINAL=$(readlink "/proc/$DPID/exe")

TICK='i=0; while :; do i=$((i+1)); echo "tick $i"; sleep .2; done'
for n in 1 2; do "$FL" --home "$H" new -- sh -c "$TICK" >/dev/null; done
"$FL" --home "$H" rename 2 second
"${TMUX_CMD[@]}" new-session -d -s main -x 100 -y 30 "$FL --home $H attach 1 2>$TMP_ROOT/attach.err; sleep 600"
wait_for 10 "ticks in the pane" sh -c "tmux -L $T capture-pane -p -t main | grep -q '^tick '"
wait_for 10 "session 1 at the pane's size" sh -c "'$FL' --home '$H' ls | grep -Eq '^1 +running +100x30 '"
CHILDREN=$(pgrep -P "$DPID" | sort)
[ "$(echo "$CHILDREN" | wc -l)" = 2 ] || fail "expected two session children, got: $CHILDREN"
LS_BEFORE=$("$FL" --home "$H" ls | awk '{print $1, $2, $3, $5}')

# The candidate is ready before the half request starts: a begun frame has
# only a few seconds to end.
cp "$FL" "$TMP_ROOT/candidate"
VERSION=$("$FL" --version | sed 's/^[^ ]* //')

# A control connection that has sent half of a ping when the upgrade starts.
mkfifo "$TMP_ROOT/go"
"${RAW[@]}" "$H/sock" halfping 4242 <"$TMP_ROOT/go" >"$TMP_ROOT/half.out" &
HALF=$!
exec 7>"$TMP_ROOT/go"
wait_for 10 "the half-sent request" grep -qx half "$TMP_ROOT/half.out"

# The upgrade itself, to a copy of the built executable.
# The pane as captured once it shows a line matching $1, in $TMP_ROOT/shown:
# a capture taken while the pane is being repainted can hold no tick at all.
shows() { tmux -L "$T" capture-pane -p -t main >"$TMP_ROOT/shown" && grep -qx "$1" "$TMP_ROOT/shown"; }
wait_for 10 "a tick in the pane before the upgrade" shows 'tick [0-9]*'
BEFORE_TICK=$(grep -Eo '^tick [0-9]+$' "$TMP_ROOT/shown" | tail -1 | cut -d' ' -f2)
OUT=$("$FL" --home "$H" upgrade --exe "$TMP_ROOT/candidate" 2>"$TMP_ROOT/up.err") || fail "upgrade failed: $(cat "$TMP_ROOT/up.err")"
# The rest of the half request goes at once, within its frame's time.
echo go >&7
exec 7>&-
[ "$OUT" = "upgraded to $VERSION (2 sessions kept)" ] || fail "upgrade said: $OUT"
grep -qx "\[ferrowlight\] daemon $VERSION hands over to $VERSION" "$TMP_ROOT/up.err" || fail "notice: $(cat "$TMP_ROOT/up.err")"
kill -0 "$DPID" || fail "the daemon process is gone"
NEW_EXE=$(readlink "/proc/$DPID/exe")
case "$NEW_EXE" in "$H"/upgrade/ferrowlight-*) ;; *) fail "the daemon runs $NEW_EXE" ;; esac
[ "$(ls "$H/upgrade")" = "$(basename "$NEW_EXE")" ] || fail "upgrade folder holds: $(ls -A "$H/upgrade")"
[ "$(pgrep -P "$DPID" | sort)" = "$CHILDREN" ] || fail "children changed: $(pgrep -P "$DPID")"
for c in $CHILDREN; do kill -0 "$c" || fail "child $c is gone"; done
[ "$("$FL" --home "$H" ls | awk '{print $1, $2, $3, $5}')" = "$LS_BEFORE" ] || fail "ls changed: $("$FL" --home "$H" ls)"
grep -q "continuing from .* with 2 session(s)" "$TMP_ROOT/err" || fail "no continuing line"
grep -q "viewer [0-9]* resumed (attach)" "$TMP_ROOT/err" || fail "the attached client was not carried"
grep -q "viewer [0-9]* resumed (control)" "$TMP_ROOT/err" || fail "the control connection was not carried"

# The half-sent request completes on the new daemon.
wait_for 10 "the pong" grep -qE "^\(pong = \(value = 4242\)(, approvalsLeftOut = 0)?\)$" "$TMP_ROOT/half.out"
wait "$HALF" || fail "the half-sent request failed: $(cat "$TMP_ROOT/half.out")"

# The pane's counter goes on: every tick shown follows the one above it.
target=$((BEFORE_TICK + 15))
wait_for 20 "tick $target in the pane" shows "tick $target"
TICKS=$(grep -Eo '^tick [0-9]+$' "$TMP_ROOT/shown" | cut -d' ' -f2)
prev=""
for t in $TICKS; do
  [ -z "$prev" ] || [ "$t" = $((prev + 1)) ] || fail "tick $t follows $prev: $(echo $TICKS)"
  prev=$t
done
echo "$TICKS" | grep -qx "$BEFORE_TICK" || [ "$(echo "$TICKS" | head -1)" -gt "$BEFORE_TICK" ] || fail "ticks: $(echo $TICKS)"

# Ids go on where the old daemon stopped.
[ "$("$FL" --home "$H" new -- sleep 600)" = 3 ] || fail "the next session is not 3"

# A candidate whose reader refuses the state: it answers its probes, but as
# the successor it hands the real executable a copy of the state in format
# 3 whose way back is a script; that script gives the previous executable
# the state as it was written. The new daemon cannot read its copy and goes
# back; the previous executable continues every session.
NEW_EXE=$(readlink "/proc/$DPID/exe")
HSCHEMA="$FERROWLIGHT_SOURCE_DIR/schema/handoff.capnp"
cat >"$TMP_ROOT/back" <<EOF
#!/bin/sh
FERROWLIGHT_HANDOFF_FD=\$WRITTEN_FD exec "\$WRITTEN_EXE" "\$@"
EOF
cat >"$TMP_ROOT/refusing" <<EOF
#!/bin/bash
case "\$1" in
  --version) exec "$FL" --version ;;
  --handoff-format) echo 2; exit 0 ;;
esac
capnp decode --short "$HSCHEMA" HandoffState </proc/self/fd/\$FERROWLIGHT_HANDOFF_FD >"$TMP_ROOT/state.txt"
export WRITTEN_EXE=\$(sed -n 's/.*executable = "\([^"]*\)".*/\1/p' "$TMP_ROOT/state.txt")
sed -e 's/^(format = 2,/(format = 3,/' -e 's|executable = "[^"]*"|executable = "$TMP_ROOT/back"|' "$TMP_ROOT/state.txt" |
  capnp encode "$HSCHEMA" HandoffState >"$TMP_ROOT/state.bad"
export WRITTEN_FD=\$FERROWLIGHT_HANDOFF_FD
# A free number: the carried descriptors keep theirs.
exec {bad}<"$TMP_ROOT/state.bad"
FERROWLIGHT_HANDOFF_FD=\$bad exec "$FL" "\$@"
EOF
chmod +x "$TMP_ROOT/back" "$TMP_ROOT/refusing"
OUT=$("$FL" --home "$H" upgrade --exe "$TMP_ROOT/refusing" 2>"$TMP_ROOT/refusing.err") ||
  fail "upgrade to the refusing candidate: $(cat "$TMP_ROOT/refusing.err")"
[ "$OUT" = "upgraded to $VERSION (3 sessions kept)" ] || fail "refusing candidate: $OUT"
wait_for 20 "the going-back line" grep -qF "cannot continue: handoff state format 3 (this executable reads 2); going back to $TMP_ROOT/back" "$TMP_ROOT/err"
wait_for 20 "the previous executable back" sh -c "[ \"\$(readlink /proc/$DPID/exe)\" = '$NEW_EXE' ]"
wait_for 10 "the daemon after going back" "$FL" --home "$H" ls
for c in $CHILDREN; do kill -0 "$c" || fail "child $c is gone after going back"; done
[ "$("$FL" --home "$H" ls | grep -c running)" = 3 ] || fail "sessions after going back: $("$FL" --home "$H" ls)"
wait_for 10 "a tick in the pane" shows 'tick [0-9]*'
t=$(grep -Eo '^tick [0-9]+$' "$TMP_ROOT/shown" | tail -1 | cut -d' ' -f2)
wait_for 20 "ticks after going back" shows "tick $((t + 5))"
# The mark of the way back is left neither to the sessions nor to the next upgrade.
ENVID=$("$FL" --home "$H" new -- sh -c "env >'$TMP_ROOT/child.env'; sleep 600")
wait_for 10 "the new child's environment" test -s "$TMP_ROOT/child.env"
grep -q '^FERROWLIGHT_HANDOFF' "$TMP_ROOT/child.env" && fail "a new child inherits: $(grep FERROWLIGHT_HANDOFF "$TMP_ROOT/child.env")"
"$FL" --home "$H" kill "$ENVID" >/dev/null

# Names that are no file of the upgrade folder are refused and nothing freezes.
for name in "a/b" ".new" "." ".." ""; do
  R=$("${RAW[@]}" "$H/sock" upgrade "$name")
  echo "$R" | grep -qF "message = \"not a file name: $name\"" || fail "name '$name': $R"
done
grep -q "upgrading from" <(grep -v "ferrowlight-" "$TMP_ROOT/err") && fail "a refused name started an upgrade"

# A candidate that cannot be run once it has answered its probes: the exec
# fails, the daemon carries on with its own executable and its sessions.
cat >"$TMP_ROOT/broken" <<EOF
#!/bin/sh
case "\$1" in
  --version) echo "ferrowlight 9.9.9 (broken)" ;;
  --handoff-format) chmod -x "\$0"; echo 2 ;;
esac
EOF
chmod +x "$TMP_ROOT/broken"
BINDS=$(grep -c 'endpoint id' "$TMP_ROOT/err")
"$FL" --home "$H" upgrade --exe "$TMP_ROOT/broken" >"$TMP_ROOT/broken.out" 2>&1 &
BROKEN=$!
cleanup_hooks+=('kill $BROKEN 2>/dev/null')
wait_for 30 "the failed exec" grep -q "failed: Permission denied (os error 13); carrying on with this executable" "$TMP_ROOT/err"
# The waiting client hears at once that the daemon fell back, and why.
wait_for 5 "the upgrade client to end after the failed exec" sh -c "! kill -0 $BROKEN 2>/dev/null"
status=0
wait "$BROKEN" || status=$?
[ "$status" != 0 ] || fail "the upgrade client succeeded after a failed exec: $(cat "$TMP_ROOT/broken.out")"
grep -Eq "the daemon fell back to its own executable: executing $H/upgrade/ferrowlight-[0-9-]* failed: Permission denied \(os error 13\)" \
  "$TMP_ROOT/broken.out" || fail "the upgrade client printed: $(cat "$TMP_ROOT/broken.out")"
[ "$(readlink "/proc/$DPID/exe")" = "$NEW_EXE" ] || fail "the daemon's image changed"
for c in $CHILDREN; do kill -0 "$c" || fail "child $c is gone after the failed exec"; done
wait_for 10 "the control socket after the failed exec" "$FL" --home "$H" ls
wait_for 10 "a tick in the pane" shows 'tick [0-9]*'
t=$(grep -Eo '^tick [0-9]+$' "$TMP_ROOT/shown" | tail -1 | cut -d' ' -f2)
wait_for 20 "ticks after the failed exec" shows "tick $((t + 5))"
wait_for 10 "the endpoint bound again" sh -c "[ \$(grep -c 'endpoint id' '$TMP_ROOT/err') -gt $BINDS ]"

# Two upgrades at once: they are served one after the other. A request that
# waited behind a successful one is not answered by the daemon it went to,
# or finds its candidate gone with the successor's clean-up of the folder
# (also while it was still copying it there).
cp "$FL" "$TMP_ROOT/candidate2"
BOTH_START=$SECONDS
"$FL" --home "$H" upgrade --exe "$TMP_ROOT/candidate2" >"$TMP_ROOT/first.out" 2>&1 &
FIRST=$!
"$FL" --home "$H" upgrade --exe "$TMP_ROOT/candidate2" >"$TMP_ROOT/second.out" 2>&1 &
SECOND=$!
ok=0
wait $FIRST && ok=$((ok + 1))
wait $SECOND && ok=$((ok + 1))
# A connection that parked too late for the state must be closed by the
# exec, not left open and unserved in the successor (the client then waits
# its two minutes).
[ $((SECONDS - BOTH_START)) -lt 90 ] || fail "two upgrades at once took $((SECONDS - BOTH_START)) s"
[ $ok -ge 1 ] || fail "neither upgrade went through: $(cat "$TMP_ROOT/first.out" "$TMP_ROOT/second.out")"
for f in first second; do
  grep -q "(3 sessions kept)" "$TMP_ROOT/$f.out" ||
    grep -q "the daemon did not answer the upgrade request" "$TMP_ROOT/$f.out" ||
    grep -q "/upgrade/ferrowlight-[0-9-]* is not a file" "$TMP_ROOT/$f.out" ||
    grep -Eq "(copying|making|moving) .*/upgrade/\.ferrowlight-[0-9-]*\.tmp" "$TMP_ROOT/$f.out" || fail "$f: $(cat "$TMP_ROOT/$f.out")"
done
kill -0 "$DPID" || fail "the daemon is gone after two upgrades"
wait_for 10 "the daemon after two upgrades" "$FL" --home "$H" ls
for c in $CHILDREN; do kill -0 "$c" || fail "child $c is gone after two upgrades"; done
[ "$("$FL" --home "$H" ls | grep -c running)" = 3 ] || fail "sessions after two upgrades: $("$FL" --home "$H" ls)"

kill -TERM "$DPID"
wait "$DPID" || true
[ ! -e "$H/sock" ] || fail "the socket is left behind"
echo ok
