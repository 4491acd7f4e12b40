# The control socket's connection slots against a local user who holds them:
# connections stalled in the middle of a frame leave room for `ls`, `kill`
# and `attach`, and are dropped once their frame is overdue; connections
# that hold every slot and the reserve after their hello give way to new
# ones; past the cap every command prints the daemon's refusal, never a
# broken pipe.
source "$(dirname "$0")/lib.bash"
PY=/usr/bin/python3
FL=$BUILD/ferrowlight
H=$TMP_ROOT/home
SCHEMA=${FERROWLIGHT_SOURCE_DIR:-$(dirname "$0")/../..}/schema/ferrowlight.capnp
T="slots$$"
TM=(tmux -L "$T" -f /dev/null)
cleanup_hooks+=('"${TM[@]}" kill-server 2>/dev/null')

"$FL" --home "$H" start >/dev/null 2>"$TMP_ROOT/daemon.log" &
DPID=$!
cleanup_hooks+=("kill -TERM $DPID 2>/dev/null; wait $DPID 2>/dev/null")
wait_for 30 "the daemon socket" "$PY" -c 'import socket,sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$H/sock"
"$FL" --home "$H" new -- sleep 600 >/dev/null || fail "session 1"
"$FL" --home "$H" new -- sh -c 'echo attached-marker; exec sleep 600' >/dev/null || fail "session 2"
"$FL" --home "$H" new -- sleep 600 >/dev/null || fail "session 3"

ms() { echo $(($(date +%s%N) / 1000000)); }
# within_1s <what> <command...>: the command succeeds in at most a second.
within_1s() {
  local what=$1; shift
  local t0; t0=$(ms)
  timeout 5 "$@" >"$TMP_ROOT/out" 2>&1 || fail "$what failed: $(cat "$TMP_ROOT/out")"
  local took=$(($(ms) - t0))
  [ "$took" -le 1000 ] || fail "$what took $took ms"
}

# commands_get_in <beside what> <session>: ls lists the session and kill
# ends it, then attach paints session 2, each within a second.
commands_get_in() {
  local beside=$1 victim=$2
  within_1s "ls beside $beside" "$FL" --home "$H" ls
  grep -Eq "^$victim +running " "$TMP_ROOT/out" || fail "ls listed: $(cat "$TMP_ROOT/out")"
  within_1s "kill beside $beside" "$FL" --home "$H" kill "$victim"
  "${TM[@]}" new-session -d -x 80 -y 24 "$FL --home $H attach 2 2>$TMP_ROOT/attach.err; sleep 600"
  local t0; t0=$(ms)
  until "${TM[@]}" capture-pane -p | grep -q attached-marker; do
    [ $(($(ms) - t0)) -le 1000 ] || fail "attach beside $beside: $("${TM[@]}" capture-pane -p) $(cat "$TMP_ROOT/attach.err")"
    sleep 0.02
  done
  "${TM[@]}" kill-server
}

# --- 256 connections that said hello and stalled mid-frame. ---------------
# hold.py <n> <mode>: n connections; prints "held" once all are in place and
# keeps them until its stdin ends. mode "half": hello, its answer, then half
# a frame; mode "idle": hello, its answer, then nothing; mode "bare":
# connected only.
cat >"$TMP_ROOT/hold.py" <<'EOF'
import socket, struct, subprocess, sys
schema, path, n, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
def frame(text):
    body = subprocess.run(["capnp", "encode", schema, "Request"], input=text.encode(),
                          capture_output=True, check=True).stdout
    return struct.pack("<I", len(body)) + body
hello = frame('(hello = (protocolVersion = 2, auth = (local = void), client = (name = "staller")))')
ping = frame("(ping = (value = 7))")
held = []
for _ in range(n):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    if mode in ("half", "idle"):
        s.sendall(hello)
        s.settimeout(10)
        head = s.recv(4)
        if len(head) != 4:
            sys.exit("no answer to a hello")
    if mode == "half":
        s.sendall(ping[: len(ping) // 2])
    held.append(s)
print("held", flush=True)
sys.stdin.read()
EOF
coproc HOLD { "$PY" "$TMP_ROOT/hold.py" "$SCHEMA" "$H/sock" 256 half 2>&1; }
read -r -t 60 line <&"${HOLD[0]}" || fail "the stalled connections were not set up"
[ "$line" = held ] || fail "holding the connections: $line"
commands_get_in "256 stalled connections" 1
# Their frames are overdue after 5 s: the daemon lets them go.
wait_for 20 "the stalled connections to be closed" grep -q "frame not finished within 5 s" "$TMP_ROOT/daemon.log"
exec {HOLD[1]}>&-
wait "$HOLD_PID" 2>/dev/null || true

# --- 256 + 8 + 30 connections that said hello and wait. --------------------
# Every slot and the reserve are held; the connection quiet longest since
# its hello gives way to each new one.
coproc HOLD { "$PY" "$TMP_ROOT/hold.py" "$SCHEMA" "$H/sock" 294 idle 2>&1; }
read -r -t 60 line <&"${HOLD[0]}" || fail "the idle connections were not set up"
[ "$line" = held ] || fail "holding the connections: $line"
commands_get_in "294 idle connections" 3
exec {HOLD[1]}>&-
wait "$HOLD_PID" 2>/dev/null || true

# --- Past the cap every command is told why. -------------------------------
coproc HOLD { "$PY" "$TMP_ROOT/hold.py" "$SCHEMA" "$H/sock" 300 bare 2>&1; }
read -r -t 60 line <&"${HOLD[0]}" || fail "the held connections were not set up"
[ "$line" = held ] || fail "holding the connections: $line"
for i in $(seq 13); do
  rc=0
  "$FL" --home "$H" ls >"$TMP_ROOT/out" 2>&1 || rc=$?
  [ "$rc" = 1 ] || fail "ls $i past the cap exited $rc: $(cat "$TMP_ROOT/out")"
  grep -q "rejected: too many connections" "$TMP_ROOT/out" || fail "ls $i past the cap said: $(cat "$TMP_ROOT/out")"
done
exec {HOLD[1]}>&-
wait "$HOLD_PID" 2>/dev/null || true
wait_for 20 "ls once the held connections are gone" "$FL" --home "$H" ls
kill -0 "$DPID" || fail "the daemon died"
echo ok
