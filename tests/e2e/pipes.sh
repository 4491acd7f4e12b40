# TCP pipes through the daemon to the one destination it relays to, reached
# in a network namespace whose /etc/hosts maps that host to its own loopback:
# TLS to `openssl s_server`, eight pipes and the refusals beyond them, and the
# byte budgets against a flooding remote and a flooding client, and 100 MB
# over the QUIC endpoint.
source "$(dirname "$0")/lib.bash"
# Log lines without colour codes, so they can be matched.
export NO_COLOR=1
PY=/usr/bin/python3
FL="$BUILD/ferrowlight"
PROBE="$BUILD/fl-probe"
H=$TMP_ROOT/home
T=$TMP_ROOT/t
mkdir -p "$T"
HOST=claude.ai

if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "SKIP: the pipe test needs root and ip(8) for a network namespace"
  exit 0
fi
NS=flpipe$$
ip netns add "$NS" || { echo "SKIP: cannot create a network namespace"; exit 0; }
cleanup_hooks+=("ip netns del $NS; rm -rf /etc/netns/$NS")
mkdir -p "/etc/netns/$NS"
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$HOST" >"/etc/netns/$NS/hosts"
ip -n "$NS" link set lo up
in_ns() { ip netns exec "$NS" "$@"; }

listening() { in_ns "$PY" -c 'import socket; socket.create_connection(("127.0.0.1", 443), timeout=1)'; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$PID/status"; }
REMOTE=
remote() {  # the remote on port 443 in the namespace: a command
  [ -z "$REMOTE" ] || { kill "$REMOTE" 2>/dev/null; wait "$REMOTE" 2>/dev/null || true; }
  ip netns exec "$NS" "$@" >/dev/null 2>&1 &
  REMOTE=$!
  cleanup_hooks+=("kill $REMOTE 2>/dev/null")
  wait_for 10 "the remote on port 443" listening
}

ip netns exec "$NS" "$FL" --home "$H" start >/dev/null 2>"$T/log" &
PID=$!
cleanup_hooks+=("kill -TERM $PID 2>/dev/null; wait $PID 2>/dev/null")
wait_for 20 "the daemon's socket" accepts "$H/sock"

# TLS end to end: curl talks to s_server through the pipe, the host name
# written in capitals.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$T/k.pem" -out "$T/c.pem" -subj "/CN=$HOST" -days 1 2>/dev/null
remote openssl s_server -accept 443 -cert "$T/c.pem" -key "$T/k.pem" -www
"$PROBE" pipe "$H/sock" forward CLAUDE.AI 443 "$T/port" >"$T/fwd" &
FWD=$!
wait_for 10 "the forwarder's port" test -s "$T/port"
LPORT=$(cat "$T/port")
curl -s --max-time 20 --cacert "$T/c.pem" --resolve "$HOST:$LPORT:127.0.0.1" "https://$HOST:$LPORT/" >"$T/page" ||
  fail "curl through the pipe failed: $(cat "$T/fwd")"
grep -q 's_server' "$T/page" || fail "not s_server's page: $(head -c 200 "$T/page")"
wait "$FWD" || true
[ "$(cat "$T/fwd")" = "closed (no reason)" ] || fail "the forwarded pipe ended with: $(cat "$T/fwd")"

# Eight pipes, data sent before the connection was made, the ninth refused,
# an id in use, an id free again once its pipe has finished.
remote "$PY" "$(dirname "$0")/helpers/pipe_remote.py" echo 443
"$PROBE" pipe "$H/sock" many "$HOST" 443 >"$T/many" || fail "eight pipes: $(cat "$T/many")"

# A remote that floods a client that stops reading: the daemon stops reading
# the remote at the budget, so its memory stays put.
remote "$PY" "$(dirname "$0")/helpers/pipe_remote.py" flood 443
before=$(rss_kb)
"$PROBE" pipe "$H/sock" stall "$HOST" 443 3 >"$T/stall" &
STALL=$!
wait_for 10 "the flooding pipe to open" grep -q opened "$T/stall"
peak=$before
while kill -0 "$STALL" 2>/dev/null; do
  now=$(rss_kb)
  [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.1
done
wait "$STALL" || fail "the stalled pipe: $(cat "$T/stall")"
grep -Eq '^ok [1-9][0-9]*$' "$T/stall" || fail "no data after the stall: $(cat "$T/stall")"
[ $((peak - before)) -lt 16384 ] || fail "the daemon grew by $((peak - before)) KiB under a flooding remote"
echo "flooding remote: RSS $before KiB, peak $peak KiB"

# A client that writes far ahead of a remote that never reads: the pipe is
# closed at the budget with its reason, and the daemon stays small.
remote "$PY" "$(dirname "$0")/helpers/pipe_remote.py" sink 443
before=$(rss_kb)
"$PROBE" pipe "$H/sock" flood "$HOST" 443 >"$T/ahead" || true
[ "$(cat "$T/ahead")" = "closed write: the client sent more than 1048576 bytes ahead of what the remote took" ] ||
  fail "a client far ahead: $(cat "$T/ahead")"
[ $(($(rss_kb) - before)) -lt 16384 ] || fail "the daemon grew by $(($(rss_kb) - before)) KiB under a flooding client"

# A client that closes its side at once still gets everything the remote
# sends until it ends its side, for longer than the idle limit in all; a
# remote that goes quiet, or sends without end, is cut with the reason.
head -c 10485760 /dev/urandom >"$T/ten"
remote "$PY" "$(dirname "$0")/helpers/pipe_remote.py" late 443 "$T/ten"
"$PROBE" pipe "$H/sock" drain "$HOST" 443 "$T/got" >"$T/drain" || fail "the draining pipe: $(cat "$T/drain")"
[ "$(cat "$T/drain")" = "closed (no reason)" ] || fail "the draining pipe ended with: $(cat "$T/drain")"
cmp -s "$T/ten" "$T/got" || fail "the draining pipe delivered $(stat -c %s "$T/got") of 10485760 bytes"
remote "$PY" "$(dirname "$0")/helpers/pipe_remote.py" quiet 443
"$PROBE" pipe "$H/sock" drain "$HOST" 443 "$T/got" >"$T/drain" || fail "the quiet pipe: $(cat "$T/drain")"
[ "$(cat "$T/drain")" = "closed the remote sent nothing for 5 s after the client closed its side" ] ||
  fail "the quiet pipe ended with: $(cat "$T/drain")"
[ "$(stat -c %s "$T/got")" = 1000 ] || fail "the quiet pipe delivered $(stat -c %s "$T/got") bytes"
remote "$PY" "$(dirname "$0")/helpers/pipe_remote.py" flood 443
"$PROBE" pipe "$H/sock" drain "$HOST" 443 "$T/got" >"$T/drain" || fail "the flooding pipe: $(cat "$T/drain")"
[ "$(cat "$T/drain")" = "closed the remote sent more than 67108864 bytes after the client closed its side" ] ||
  fail "the flooding pipe ended with: $(cat "$T/drain")"
# What came before the close was processed adds to the drain's 64 MiB.
got=$(stat -c %s "$T/got")
[ "$got" -ge $((63 << 20)) ] || fail "the flooding pipe delivered $got bytes"

# 100 MB from the remote through a pipe over the QUIC endpoint, as a
# browser opens it: what arrives hashes as what was sent.
head -c 104857600 /dev/urandom >"$T/hundred"
remote "$PY" "$(dirname "$0")/helpers/pipe_remote.py" send 443 "$T/hundred"
"$FL" --home "$H" ticket >"$T/ticket"
in_ns "$PROBE" fetch "$T/ticket" "$T/ticket" "$HOST" 443 >"$T/fetch" 2>&1 || fail "the fetch over the endpoint: $(cat "$T/fetch")"
sent=$(sha256sum "$T/hundred" | cut -d' ' -f1)
grep -q "^got 104857600 $sent pipe " "$T/fetch" || fail "the fetch over the endpoint got: $(grep -v '^credential' "$T/fetch")"
grep '^got ' "$T/fetch" | sed 's/^got [0-9]* [0-9a-f]* /100 MB over the endpoint: /'
rm -f "$T/hundred"

# Nothing listens: the connect error.
kill "$REMOTE"; wait "$REMOTE" 2>/dev/null || true; REMOTE=
"$PROBE" pipe "$H/sock" stall "$HOST" 443 0 >"$T/refused" || true
[ "$(cat "$T/refused")" = "closed connect $HOST:443: Connection refused" ] || fail "no listener: $(cat "$T/refused")"
kill -0 "$PID" || fail "the daemon died"
echo "pipes: ok"
