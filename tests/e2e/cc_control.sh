# `ferrowlight cc`: a scripted control-mode client attaches like a terminal
# (greeting, lists with formats, size, captures), types, stalls while a
# session floods its pane, resumes, works in windows of its own (every key
# form, captures with attributes, options), lives through an upgrade of the
# daemon and detaches; tmux is the reference for layouts and escaping.
source "$(dirname "$0")/lib.bash"
PY=/usr/bin/python3
H=$TMP_ROOT/home
T="cc$$"
cleanup_hooks+=('tmux -L "$T" -f /dev/null kill-server 2>/dev/null')


"$BUILD/ferrowlight" --home "$H" start >"$TMP_ROOT/out" 2>"$TMP_ROOT/err" &
PID=$!
cleanup_hooks+=("kill -TERM $PID 2>/dev/null; wait $PID 2>/dev/null")
wait_for 20 "the daemon's socket" accepts "$H/sock"

"$PY" "$(dirname "$0")/cc_client.py" "$BUILD/ferrowlight" "$H" "$PID" "$T" ||
  fail "the control-mode client failed; daemon log: $(tail -20 "$TMP_ROOT/err")"
grep -q 'switching to tmux control mode as script' "$TMP_ROOT/err" || fail "no switch in the log"
grep -q 'control-mode client closed' "$TMP_ROOT/err" || fail "no close in the log"

kill -TERM "$PID"
wait "$PID" || true
[ ! -e "$H/sock" ] || fail "the daemon left its socket behind"
