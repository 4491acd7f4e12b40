# Access levels on the wire: over QUIC, a read-only ticket's attach takes
# control, resizes and types into a session that writes what it reads to a
# file, and none of it reaches the session; a read-write ticket's attach
# doing the same changes its size and writes.
source "$(dirname "$0")/lib.bash"
export NO_COLOR=1
PY=/usr/bin/python3
FL="$BUILD/ferrowlight"
PROBE="$BUILD/fl-probe"
H=$TMP_ROOT/home
T=$TMP_ROOT/t
mkdir -p "$T"

"$FL" --home "$H" start >/dev/null 2>"$T/log" &
PID=$!
cleanup_hooks+=("kill -TERM $PID 2>/dev/null; wait $PID 2>/dev/null")
wait_for 20 "the daemon's socket" accepts "$H/sock"

"$FL" --home "$H" ticket --read-only >"$T/ro"
"$FL" --home "$H" ticket >"$T/rw"
S=$("$FL" --home "$H" new -- sh -c "exec cat >'$T/typed'")
size() { "$FL" --home "$H" ls | awk -v s="$S" '$1 == s {print $3}'; }
wait_for 10 "the session in ls" sh -c "'$FL' --home '$H' ls | grep -q '^$S '"
BEFORE=$(size)
[ "$BEFORE" != 70x25 ] || fail "the session starts at the size the test sets"

# On a wait that runs out: what the file and the log hold.
on_timeout() { echo "file: $(od -c "$T/typed" | head -3)"; tail -20 "$T/log"; cat "$T/o"; }
# ticket|role|text|size after|what the file holds after
while IFS='|' read -r ticket role text want_size want_file; do
  "$PROBE" attach "$T/$ticket" "$T/$ticket" "$S" 70 25 "$text" >"$T/o" 2>&1 || fail "$ticket attach: $(cat "$T/o")"
  grep -q "^ok $role " "$T/o" && grep -qx typed "$T/o" || fail "$ticket attach said: $(cat "$T/o")"
  # The repaint that ended the probe came after the session took its input.
  [ "$(size)" = "$want_size" ] || fail "$ticket: the session is $(size), not $want_size"
  if [ -n "$want_file" ]; then
    wait_for 10 "$ticket: '$want_file' in the session's file" grep -qx "$want_file" "$T/typed"
  fi
  # Typed input reaches the PTY in order: what the read-only attach typed
  # would stand before what the read-write one typed.
  [ "$(cat "$T/typed")" = "$want_file" ] || fail "$ticket: the session's file holds $(od -c "$T/typed" | head -3)"
done <<EOF
ro|ReadOnly|hello|$BEFORE|
rw|ReadWrite|marker|70x25|marker
EOF
kill -0 "$PID" || fail "the daemon died"
echo "wire access: ok"
