# Client names, labels, session titles and upgrade file names that carry line breaks, escapes,
# C1 controls or a right-to-left override: the daemon's log shows them
# cleaned (no forged line, no raw control), and so does `ls`.
source "$(dirname "$0")/lib.bash"
PY=/usr/bin/python3
FL=$BUILD/ferrowlight
H=$TMP_ROOT/home
SCHEMA=${FERROWLIGHT_SOURCE_DIR:-$(dirname "$0")/../..}/schema/ferrowlight.capnp

NO_COLOR=1 SPDLOG_LEVEL=info "$FL" --home "$H" start >/dev/null 2>"$TMP_ROOT/daemon.err" &
DPID=$!
cleanup_hooks+=("kill -TERM $DPID 2>/dev/null; wait $DPID 2>/dev/null")
wait_for 30 "the daemon socket" "$PY" -c 'import socket,sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$H/sock"
"$FL" --home "$H" new -- sleep 600 >/dev/null || fail "session 1"

# Each row: a name as capnp text, and the raw bytes that must never reach
# the log or the list.
cat >"$TMP_ROOT/hostile.py" <<'EOF'
import os, socket, struct, subprocess, sys
schema, path, log_paths, fl, home = sys.argv[1], sys.argv[2], sys.argv[3].split(":"), sys.argv[4], sys.argv[5]
cases = [
    ("line feed", r"lf\nFORGED INFO viewer local: admin", b"\nFORGED"),
    ("carriage return", r"cr\rFORGED", b"\rFORGED"),
    ("escape", r"esc\x1b[2J\x1b]0;t\x07", b"\x1b"),
    ("C1 CSI", r"c1\xc2\x9b" + "2J", b"\xc2\x9b"),
    ("right-to-left override", "rlo\u202etxt.exe", "\u202e".encode()),
]
def frame(text):
    body = subprocess.run(["capnp", "encode", schema, "Request"], input=text.encode(),
                          capture_output=True, check=True).stdout
    return struct.pack("<I", len(body)) + body
def recv_exact(s, n):
    out = b""
    while len(out) < n:
        got = s.recv(n - len(out))
        if not got:
            sys.exit("the daemon closed the connection")
        out += got
    return out
def reply(s):
    return recv_exact(s, struct.unpack("<I", recv_exact(s, 4))[0])
failures = []
for what, text, raw in cases:
    quoted = '"%s"' % text
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.sendall(frame('(hello = (protocolVersion = 2, auth = (local = void), client = (name = %s, label = %s)))'
                    % (quoted, quoted)))
    reply(s)
    s.sendall(frame("(renameSession = (sessionId = 1, title = %s))" % quoted))
    s.sendall(frame("(upgrade = (fileName = %s))" % quoted))
    s.sendall(frame("(controlMode = (label = %s))" % quoted))
    s.settimeout(1)
    try:
        while s.recv(65536):
            pass
    except socket.timeout:
        pass
    s.close()
    listed = subprocess.run([fl, "--home", home, "ls"], capture_output=True, check=True).stdout
    if raw in listed:
        failures.append("ls shows the %s raw: %r" % (what, listed))
    elif "\ufffd".encode() not in listed:
        failures.append("ls does not show the %s title: %r" % (what, listed))
log = b"".join(open(p, "rb").read() for p in log_paths if os.path.exists(p))
for what, text, raw in cases:
    if raw in log:
        failures.append("the log holds the %s raw" % what)
if b"authenticated as" not in log:
    failures.append("no hello was logged")
if any(line.startswith(b"FORGED") for line in log.split(b"\n")):
    failures.append("a client forged a log line")
for line in log.split(b"\n"):
    if b"\r" in line or b"\x1b" in line:
        failures.append("a log line holds a control: %r" % line)
print("\n".join(failures))
sys.exit(1 if failures else 0)
EOF
"$PY" "$TMP_ROOT/hostile.py" "$SCHEMA" "$H/sock" "$TMP_ROOT/daemon.err:$H/daemon.log" "$FL" "$H" ||
  fail "hostile names reached the log or the list"
grep -q "switching to tmux control mode as rlo" "$TMP_ROOT/daemon.err" "$H/daemon.log" 2>/dev/null ||
  fail "the control-mode switch was not logged: $(tail -5 "$TMP_ROOT/daemon.err")"
"$FL" --home "$H" ls >/dev/null || fail "ls after the hostile names"
echo ok
