# The README's first command, `scripts/run` without arguments, in a real
# terminal on the busybox test images (the launcher built with their
# manifest, already built): it provisions the images, starts the daemon in
# its outer sandbox and ends in a login shell in a sandbox of its own with
# the calling folder as its workspace; Ctrl-] detaches and `ls` lists it.
source "$(dirname "$0")/lib.bash"
EXE="$BUILD/dunecell-test-images"
# The folder lies in the home, which the outer sandbox shows at its own path.
H=$TMP_ROOT/state UHOME=$TMP_ROOT/uhome WS=$TMP_ROOT/uhome/project
mkdir -p "$UHOME" "$WS"
echo here >"$WS/marker"
T="test$$"
TMUX_CMD=(tmux -L "$T" -f /dev/null)
cleanup_hooks+=('"${TMUX_CMD[@]}" kill-server 2>/dev/null')

# The daemon the launcher starts is found by the socket's peer credentials
# (a wrong road may have started one in the user's home instead).
stop_daemon() {
  local pid
  pid=$(/usr/bin/python3 -c '
import socket, struct, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
print(struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0])' "$1" 2>/dev/null) || return 0
  kill -TERM "$pid"
  local deadline=$((SECONDS + 20))
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { kill -KILL "$pid"; break; }
    sleep 0.05
  done
}
cleanup_hooks+=('stop_daemon "$H/sock"' 'stop_daemon "$UHOME/.ferrowlight/sock"' 'stop_daemon "$UHOME/.dunecell/sock"')
pane_has() { "${TMUX_CMD[@]}" capture-pane -p -t main | grep -qE -- "$1"; }
on_timeout() {
  echo "--- pane:"; "${TMUX_CMD[@]}" capture-pane -p -t main
  echo "--- run.err:"; cat "$TMP_ROOT/run.err" 2>/dev/null
  echo "--- daemon.log:"; tail -20 "$H/daemon.log" 2>/dev/null
}

"${TMUX_CMD[@]}" new-session -d -s main -x 100 -y 30 \
  "env -i PATH=/usr/bin:/bin HOME=$UHOME TERM=xterm-256color bash --norc --noprofile"
"${TMUX_CMD[@]}" send-keys -t main "PS1='outer\$ '" Enter
wait_for 10 "the outer shell" pane_has 'outer\$'
"${TMUX_CMD[@]}" send-keys -t main "cd $WS && DUNECELL_HOME=$H FERROWLIGHT_LAUNCHER=$EXE FERROWLIGHT_IMAGES=$BUILD/test-images $FERROWLIGHT_SOURCE_DIR/scripts/run 2>$TMP_ROOT/run.err; echo run-ended-\$?" Enter
wait_for 60 "the daemon's socket" test -S "$H/sock"
# A shell in a sandbox: its host name is the session's, its workspace ours.
"${TMUX_CMD[@]}" send-keys -t main 'echo "in-$(hostname)-$(cat /workspace/marker)"' Enter
wait_for 60 "the sandboxed shell" pane_has '^in-dunecell-[0-9]+-here'
grep -qF "[dunecell] starting the daemon in its sandbox (log: $H/daemon.log)" "$TMP_ROOT/run.err" ||
  fail "no start notice: $(cat "$TMP_ROOT/run.err")"
# From a capture that shows it: one taken during a repaint may not.
session_id() { "${TMUX_CMD[@]}" capture-pane -p -t main | sed -n 's/^in-dunecell-\([0-9]*\)-here$/\1/p' | head -1 | grep . >"$TMP_ROOT/id"; }
wait_for 10 "the session's number in the pane" session_id
id=$(cat "$TMP_ROOT/id")

"${TMUX_CMD[@]}" send-keys -t main C-]
wait_for 10 "the outer prompt after detach" pane_has 'run-ended-0$'
listed=$("$EXE" --home "$H" ls) || fail "ls: $listed"
echo "$listed" | grep -Eq "^$id +running " || fail "ls does not list session $id: $listed"
