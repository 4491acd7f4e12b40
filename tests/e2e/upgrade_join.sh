# A join request's box on an attached terminal and an in-place upgrade:
# the detach key leaves even while a box is up; the upgrade takes the box
# down within a second (the request did not survive it); a request made
# after the upgrade has an id of its own and a box naming it, and a y typed
# before that box shows grants nothing.
source "$(dirname "$0")/lib.bash"

chmod 711 "$TMP_ROOT"
mkdir -m 755 "$TMP_ROOT/bin"
cp "$BUILD/dunecell-test-images" "$TMP_ROOT/bin/dunecell"
EXE=$TMP_ROOT/bin/dunecell
H=$TMP_ROOT/home WS=$TMP_ROOT/ws UHOME=$TMP_ROOT/uhome
mkdir -p "$H" "$WS/a" "$WS/b" "$UHOME"
dc() { env HOME="$UHOME" "$EXE" --home "$H" "$@"; }

dc sandbox provision --from "$BUILD/test-images" >/dev/null 2>"$TMP_ROOT/prov.err" ||
  fail "provisioning: $(cat "$TMP_ROOT/prov.err")"
(exec env HOME="$UHOME" "$EXE" --home "$H" start --expose "$TMP_ROOT") >"$TMP_ROOT/daemon.out" 2>"$TMP_ROOT/daemon.err" &
DAEMON=$!
cleanup_hooks+=("kill -TERM $DAEMON 2>/dev/null; wait $DAEMON 2>/dev/null")
wait_for 60 "the daemon to accept on $H/sock" accepts "$H/sock"

T=join$$
TM=(tmux -L "$T" -f /dev/null)
cleanup_hooks+=('"${TM[@]}" kill-server 2>/dev/null')
on_timeout() {
  echo "--- approvals:"; dc approvals 2>&1 || true
  echo "--- pane:"; "${TM[@]}" capture-pane -p 2>&1 || true
  local f
  for f in "$WS"/b/join*.err; do [ -e "$f" ] && { echo "--- $f:"; cat "$f"; }; done
  echo "--- daemon.err:"; tail -20 "$TMP_ROOT/daemon.err" 2>/dev/null || true
}

(cd "$WS/a" && dc new -- /bin/sh -c 'exec sleep 600' >/dev/null) || fail "session a"
# ask <n>: a new session in b asks to join session 1; a granted join writes
# b's join<n>.ran into a's workspace.
ask() {
  (cd "$WS/b" && dc new -- /bin/sh -c \
    "dunecell join 1 -- /bin/sh -c 'touch /workspace/join$1.ran' 2>/workspace/join$1.err; echo status \$? >>/workspace/join$1.err; exec sleep 600" \
    >/dev/null) || fail "session asking ($1)"
}
pending() { dc approvals | grep -q "^$1: session [0-9]* (.*) wants to join session 1 "; }
box() { "${TM[@]}" capture-pane -p | grep -q 'wants to join'; }
attach() {
  "${TM[@]}" respawn-pane -k "env HOME=$UHOME $EXE --home $H attach 1 2>$TMP_ROOT/attach$1.err; echo attach-ended; sleep 600" 2>/dev/null ||
    "${TM[@]}" new-session -d -x 120 -y 30 "env HOME=$UHOME $EXE --home $H attach 1 2>$TMP_ROOT/attach$1.err; echo attach-ended; sleep 600"
}

ask 1
wait_for 40 "the first join request" pending 1
attach 1
wait_for 20 "the box on the attached terminal" box
# The detach key leaves under a box too.
"${TM[@]}" send-keys C-]
wait_for 5 "Ctrl-] to detach while the box is up" sh -c "${TM[*]} capture-pane -p | grep -q attach-ended"

attach 2
wait_for 20 "the box again" box
cp "$EXE" "$TMP_ROOT/candidate"
dc upgrade --exe "$TMP_ROOT/candidate" >"$TMP_ROOT/up.out" 2>"$TMP_ROOT/up.err" || fail "upgrade: $(cat "$TMP_ROOT/up.err")"
wait_for 10 "the requester told to ask again" grep -q "ask again" "$WS/b/join1.err"
# Nothing is pending any more, and the box says so within a second.
wait_for 1 "the box gone after the upgrade" sh -c "! ${TM[*]} capture-pane -p | grep -q 'wants to join'"
[ "$(dc approvals)" = "no pending requests" ] || fail "approvals after the upgrade: $(dc approvals)"

# A new request: a y typed before its box shows grants nothing, its id is
# not the old one, and its box names it. The attached client is stopped
# while the request comes and the y is typed, so the key cannot follow the
# box however slow the machine: both wait for the client together.
client=$(pgrep -x -P "$("${TM[@]}" display -p '#{pane_pid}')" dunecell | head -1)
[ -n "$client" ] || fail "no attached client in the pane"
kill -STOP "$client"
cleanup_hooks+=("kill -CONT $client 2>/dev/null")
ask 2
wait_for 40 "the request after the upgrade" pending '[0-9]*'
"${TM[@]}" send-keys y
kill -CONT "$client"
id=$(dc approvals | sed -n 's/^\([0-9]*\): .*/\1/p' | head -1)
[ "$id" != 1 ] || fail "the request after the upgrade reuses id 1"
who=$(dc approvals | sed -n 's/^[0-9]*: session \([0-9]*\) .*/\1/p' | head -1)
wait_for 10 "the new request's box" sh -c "${TM[*]} capture-pane -p | grep -q 'Session $who .* wants to join'"
pending "$id" || fail "the request after the upgrade was settled: $(cat "$WS/b/join2.err" 2>/dev/null)"
[ ! -e "$WS/a/join2.ran" ] || fail "a y typed before the box showed granted the join"
dc deny "$id" >/dev/null || fail "deny $id"
wait_for 20 "the denied join to end" grep -q "^status 1" "$WS/b/join2.err"
[ ! -e "$WS/a/join2.ran" ] || fail "a denied join ran"

kill -TERM "$DAEMON"
wait "$DAEMON" 2>/dev/null || true
[ ! -e "$H/sock" ] || fail "the daemon left its socket"
echo ok
