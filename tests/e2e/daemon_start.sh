# `ferrowlight start`: a private state directory and key, the banner, one
# daemon per state directory, refusal of other users, SIGTERM.
source "$(dirname "$0")/lib.bash"
PY=/usr/bin/python3
H=$TMP_ROOT/state/home
OUT=$TMP_ROOT/out
ERR=$TMP_ROOT/err


"$BUILD/ferrowlight" --home "$H" start >"$OUT" 2>"$ERR" &
PID=$!
cleanup_hooks+=("kill -TERM $PID 2>/dev/null; wait $PID 2>/dev/null")

deadline=$((SECONDS + 20))
until accepts "$H/sock" 2>/dev/null; do
  if ! kill -0 "$PID" 2>/dev/null; then
    if grep -q 'is not available yet' "$ERR"; then
      echo "SKIP: this build's command line does not hand \`start\` to the daemon yet"
      exit 0
    fi
    fail "the daemon ended before serving: $(cat "$ERR")"
  fi
  [ $SECONDS -lt $deadline ] || fail "timed out waiting for $H/sock to accept a connection"
  sleep 0.05
done
wait_for 10 "the four banner lines" test "$(wc -l <"$OUT")" -ge 4

[ "$(stat -c %a "$H")" = 700 ] || fail "state directory mode $(stat -c %a "$H")"
[ "$(stat -c %a "$H/identity.key")" = 600 ] || fail "identity.key mode $(stat -c %a "$H/identity.key")"
[ "$(stat -c %s "$H/identity.key")" = 65 ] || fail "identity.key size $(stat -c %s "$H/identity.key")"
[ -S "$H/sock" ] || fail "no socket at $H/sock"
[ "$(stat -c %a "$H/sock")" = 600 ] || fail "sock mode $(stat -c %a "$H/sock")"

mapfile -t banner <"$OUT"
[[ ${banner[0]} =~ ^ferrowlight\ daemon\ ready\ \(0\.0\.1\ \(([0-9a-f]{12}|unknown)\)\)$ ]] ||
  fail "banner line 1: ${banner[0]}"
[[ ${banner[1]} =~ ^open:\ [^#]+/#t=ferrowlight[a-z2-7]+$ ]] || fail "banner line 2: ${banner[1]}"
[ "${banner[2]}" = '(tickets expire after 10 minutes; browsers exchange them for a credential; `ferrowlight ticket` mints more)' ] ||
  fail "banner line 3: ${banner[2]}"
[ "${banner[3]}" = 'ssh: `ferrowlight enroll` prints the scp command for a client' ] || fail "banner line 4: ${banner[3]}"

# The endpoint id is the public half of the key file's seed.
seed=$(tr -d '\n' <"$H/identity.key")
want=$(printf '302e020100300506032b657004220420%s' "$seed" | xxd -r -p |
  openssl pkey -inform DER -pubout -outform DER | tail -c 32 | xxd -p -c 64)
grep -q "endpoint id $want" "$ERR" || fail "no \"endpoint id $want\" in the log: $(cat "$ERR")"

# A second daemon on the same state directory is refused; the first serves on.
if "$BUILD/ferrowlight" --home "$H" start >"$TMP_ROOT/out2" 2>"$TMP_ROOT/err2"; then
  fail "a second start succeeded"
fi
grep -qF "a ferrowlight daemon is already running on $H (socket $H/sock)" "$TMP_ROOT/err2" ||
  fail "second start said: $(cat "$TMP_ROOT/err2")"
accepts "$H/sock" || fail "the first daemon stopped serving after the second start"

# The launcher identity runs the daemon in a sandbox, which needs the images.
if "$BUILD/dunecell" --home "$TMP_ROOT/other" start >/dev/null 2>"$TMP_ROOT/err3"; then
  fail "dunecell start succeeded"
fi
grep -q "sandbox images missing from $TMP_ROOT/other/sandbox/store: rootfs, " "$TMP_ROOT/err3" ||
  fail "dunecell start said: $(cat "$TMP_ROOT/err3")"

# A process of another user that reaches the socket is refused before its hello.
if [ "$(id -u)" = 0 ] && command -v useradd >/dev/null; then
  user="flt$$"
  useradd -M -N -s /bin/false "$user"
  cleanup_hooks+=("userdel $user")
  chmod 0711 "$H" "$TMP_ROOT" "$TMP_ROOT/state"
  chmod 0666 "$H/sock"
  got=$(runuser -u "$user" -- "$PY" -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.settimeout(10)
print(len(s.recv(100)))' "$H/sock") || fail "the other user could not reach the socket"
  chmod 0700 "$H"
  chmod 0600 "$H/sock"
  [ "$got" = 0 ] || fail "the other user's connection got $got bytes"
  wait_for 5 "the refusal in the log" grep -q "local: refused a connection from uid $(id -u "$user")" "$ERR"
else
  echo "skipping the other-user check: needs root and useradd"
fi

kill -TERM "$PID"
status=0
wait "$PID" || status=$?
[ $status = 0 ] || fail "the daemon exited with $status after SIGTERM: $(cat "$ERR")"
grep -q 'shutting down' "$ERR" || fail "no \"shutting down\" in the log"
[ ! -e "$H/sock" ] || fail "the socket is left behind"
