# `run` from a real terminal with no daemon: the client starts one in the
# background, creates a session the size of the pane and attaches; typing,
# `ls`, detach, re-attach from a pane of another size, exit, and `kill` of
# a missing session.
source "$(dirname "$0")/lib.bash"
FL="$BUILD/ferrowlight"
H="$TMP_ROOT/home"
mkdir -p "$H"
T="test$$"
TMUX_CMD=(tmux -L "$T" -f /dev/null)
cleanup_hooks+=('"${TMUX_CMD[@]}" kill-server 2>/dev/null')

# The daemon this test's client starts is found by the socket's peer
# credentials, never by name.
daemon_pid() {
  /usr/bin/python3 -c '
import socket, struct, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
print(struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0])' "$H/sock"
}
stop_daemon() {
  local pid
  pid=$(daemon_pid 2>/dev/null) || return 0
  kill -TERM "$pid"
  local deadline=$((SECONDS + 10))
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { kill -KILL "$pid"; break; }
    sleep 0.05
  done
}
cleanup_hooks+=('stop_daemon')

pane() { "${TMUX_CMD[@]}" capture-pane -p -t "$1"; }
pane_has() { pane "$1" | grep -qF -- "$2"; }
pane_lacks() { ! pane "$1" | grep -qF -- "$2"; }

# Pane 1: a shell whose terminal settings we record before and after. Its
# prompt is not exported, so the session's shell shows bash's own.
"${TMUX_CMD[@]}" new-session -d -s main -x 100 -y 30 "env -i PATH=/usr/bin:/bin HOME=$TMP_ROOT TERM=xterm-256color bash --norc --noprofile"
"${TMUX_CMD[@]}" send-keys -t main:0 "PS1='outer\$ '" Enter
wait_for 10 "the outer shell" pane_has main:0 'outer$'
# The outer shell's first prompt is bash's own too: clear it away, so a
# 'bash-' on the pane can only be the session's shell.
"${TMUX_CMD[@]}" send-keys -t main:0 "clear" Enter
wait_for 10 "a clear pane" pane_lacks main:0 'bash-'
"${TMUX_CMD[@]}" send-keys -t main:0 "stty -a > $TMP_ROOT/stty.before" Enter
wait_for 5 "stty before" test -s "$TMP_ROOT/stty.before"
[ ! -e "$H/sock" ] || fail "a daemon socket exists before the test"

"${TMUX_CMD[@]}" send-keys -t main:0 "$FL --home $H run bash --norc --noprofile 2>$TMP_ROOT/run.err" Enter
wait_for 30 "the daemon log" test -e "$H/daemon.log"
[ "$(stat -c %a "$H/daemon.log")" = 600 ] || fail "daemon.log mode $(stat -c %a "$H/daemon.log")"
wait_for 30 "an inner shell prompt" pane_has main:0 'bash-'
grep -qF "[ferrowlight] starting the daemon (log: $H/daemon.log)" "$TMP_ROOT/run.err" ||
  fail "no start notice: $(cat "$TMP_ROOT/run.err")"
# The banner's link is a secret: the log gets the banner without it, and
# the terminal that started the daemon gets a link of its own.
wait_for 10 "the banner in the log" grep -q "daemon ready" "$H/daemon.log"
grep -q '#t=' "$H/daemon.log" && fail "the log holds a link: $(grep '#t=' "$H/daemon.log")"
grep -Eq '^\[ferrowlight\] open: http.*#t=[A-Za-z0-9_-]+' "$TMP_ROOT/run.err" || fail "no link for the terminal: $(cat "$TMP_ROOT/run.err")"

"${TMUX_CMD[@]}" send-keys -t main:0 'echo hi-$((6*7))' Enter
wait_for 10 "hi-42 in the session" pane_has main:0 'hi-42'

LS=$("$FL" --home "$H" ls)
echo "$LS" | head -1 | grep -q '^ID   STATE    SIZE    CTRL       TITLE / COMMAND$' || fail "ls header: $LS"
echo "$LS" | grep -Eq '^1 +running +100x30 +viewer[0-9]+ ' || fail "ls does not show session 1 at 100x30: $LS"

# Ctrl-] detaches with the final line and gives the terminal back as it was.
"${TMUX_CMD[@]}" send-keys -t main:0 C-]
wait_for 10 "the outer prompt after detach" pane_has main:0 'outer$'
grep -qF "[ferrowlight: detached]" "$TMP_ROOT/run.err" || fail "detach line: $(cat "$TMP_ROOT/run.err")"
"${TMUX_CMD[@]}" send-keys -t main:0 "stty -a > $TMP_ROOT/stty.after" Enter
wait_for 5 "stty after" test -s "$TMP_ROOT/stty.after"
diff "$TMP_ROOT/stty.before" "$TMP_ROOT/stty.after" >&2 || fail "terminal settings changed by the attachment"
"$FL" --home "$H" ls | grep -Eq '^1 +running ' || fail "the session did not survive the detach"

# Re-attach from a pane of another size: the same screen, and the session follows.
"${TMUX_CMD[@]}" new-window -t main -n other "bash --norc --noprofile"
"${TMUX_CMD[@]}" resize-window -t main:other -x 80 -y 24 2>/dev/null || true
"${TMUX_CMD[@]}" send-keys -t main:other "$FL --home $H attach 1 2>$TMP_ROOT/attach.err" Enter
wait_for 10 "the repainted screen" pane_has main:other 'hi-42'
SIZE=$("${TMUX_CMD[@]}" display -p -t main:other '#{pane_width}x#{pane_height}')
wait_for 10 "the session at the new size $SIZE" sh -c "'$FL' --home '$H' ls | grep -Eq '^1 +running +$SIZE '"

# `exit` in the session ends the attachment with the exit line.
"${TMUX_CMD[@]}" send-keys -t main:other 'exit' Enter
wait_for 10 "the exit line" grep -qF "[ferrowlight: session exited]" "$TMP_ROOT/attach.err"

# kill of a session the daemon does not know: its text and status 1.
set +e
ERR=$("$FL" --home "$H" kill 9 2>&1 >/dev/null)
RC=$?
set -e
[ $RC = 1 ] || fail "kill 9 exited with $RC"
[ "$ERR" = "Error: no session 9" ] || fail "kill 9 said: $ERR"

# A client whose daemon has gone waits for it to come back, but not past its
# terminal: its pane closing (a hang-up) or a SIGTERM ends it at once.
"$FL" --home "$H" new -- sh -c 'echo session-two; exec sleep 1000' >/dev/null
"${TMUX_CMD[@]}" new-window -d -t main -n hup "exec $FL --home $H attach 2"
"${TMUX_CMD[@]}" new-window -d -t main -n term "exec $FL --home $H attach 2"
HUP_CLIENT=$("${TMUX_CMD[@]}" display -p -t main:hup '#{pane_pid}')
TERM_CLIENT=$("${TMUX_CMD[@]}" display -p -t main:term '#{pane_pid}')
wait_for 10 "the first client's screen" pane_has main:hup session-two
wait_for 10 "the second client's screen" pane_has main:term session-two
stop_daemon
kill -0 "$HUP_CLIENT" && kill -0 "$TERM_CLIENT" || fail "a client ended as soon as its daemon went away"
"${TMUX_CMD[@]}" kill-window -t main:hup
kill -TERM "$TERM_CLIENT"
# Gone, or a zombie its tmux has not reaped yet.
ended() { ! kill -0 "$1" 2>/dev/null || grep -q '^State:.Z' "/proc/$1/status"; }
wait_for 5 "the client whose pane closed to end" ended "$HUP_CLIENT"
wait_for 5 "the client sent SIGTERM to end" ended "$TERM_CLIENT"

# The daemon is stopped by SIGTERM to its PID and leaves no socket behind.
stop_daemon
[ ! -e "$H/sock" ] || fail "the daemon left its socket behind"
echo ok
