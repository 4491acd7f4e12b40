# A real xterm, on a display of its own: a session's program sets the
# keyboard modes vim sets (modifyOtherKeys 2, the kitty keyboard flags)
# while xterm is attached; once the attachment has ended, xterm's keyboard
# is as it was before it (XTQMODKEYS answers the same), so keys typed into
# the user's shell arrive as they did.
source "$(dirname "$0")/lib.bash"
if ! command -v xterm >/dev/null || ! command -v Xvfb >/dev/null; then
  echo "skipping the xterm check: needs xterm and Xvfb (scripts/setup installs them)"
  exit 0
fi
FL="$BUILD/ferrowlight"
H="$TMP_ROOT/home"
D="$TMP_ROOT/d"
mkdir -p "$H" "$D"

"$FL" --home "$H" start >/dev/null 2>"$TMP_ROOT/daemon.err" &
DAEMON=$!
cleanup_hooks+=('kill $DAEMON 2>/dev/null; wait $DAEMON 2>/dev/null')
wait_for 30 "the daemon socket" test -S "$H/sock"

Xvfb -displayfd 3 -nolisten tcp 3>"$TMP_ROOT/display" >"$TMP_ROOT/xvfb.log" 2>&1 &
XVFB=$!
cleanup_hooks+=('kill $XVFB 2>/dev/null; wait $XVFB 2>/dev/null')
wait_for 30 "the X display" test -s "$TMP_ROOT/display"

# XTQMODKEYS: xterm's answer for modifyOtherKeys, read in raw mode.
cat >"$D/ask.py" <<'PY'
import os, select, sys, termios, tty
fd = os.open("/dev/tty", os.O_RDWR)
saved = termios.tcgetattr(fd)
tty.setraw(fd)
os.write(fd, b"\x1b[?4m")
answer = b""
while not answer.endswith(b"m") and select.select([fd], [], [], 5)[0]:
    answer += os.read(fd, 64)
termios.tcsetattr(fd, termios.TCSANOW, saved)
open(sys.argv[1], "w").write(repr(answer))
PY
ID=$("$FL" --home "$H" new --cols 80 --rows 24 -- bash -c \
  "until [ -e '$D/go' ]; do sleep 0.05; done; printf '\e[>4;2m\e[>1u\e[=5;1uvim-like'; sleep 0.3")
cat >"$D/xterm.sh" <<EOF
tty >"$D/tty"
/usr/bin/python3 "$D/ask.py" "$D/before"
"$FL" --home "$H" attach $ID 2>"$D/attach.err"
/usr/bin/python3 "$D/ask.py" "$D/after"
EOF
DISPLAY=":$(cat "$TMP_ROOT/display")" xterm -geometry 80x24 -e bash "$D/xterm.sh" 2>"$TMP_ROOT/xterm.err" &
XTERM=$!
cleanup_hooks+=('kill $XTERM 2>/dev/null; wait $XTERM 2>/dev/null')
wait_for 30 "xterm's answer before the attach" test -s "$D/before"
grep -qF '[>4;' "$D/before" || fail "xterm gave no XTQMODKEYS answer: $(cat "$D/before")"
# Attached once the client has handed xterm's terminal to the daemon.
daemon_holds() { ls -l "/proc/$DAEMON/fd" 2>/dev/null | grep -qF -- "-> $(cat "$D/tty")"; }
wait_for 30 "the daemon holding xterm's terminal" daemon_holds
touch "$D/go"
wait_for 30 "xterm's answer after the attachment" test -s "$D/after"
grep -qF 'exited' "$D/attach.err" || fail "the attachment ended otherwise: $(cat "$D/attach.err")"
[ "$(cat "$D/before")" = "$(cat "$D/after")" ] ||
  fail "xterm's modifyOtherKeys after the attachment: $(cat "$D/after"), before it: $(cat "$D/before")"
echo "ok: xterm's keyboard after the attachment is as before it ($(cat "$D/after"))"
