# SSH access end to end: a client key is enrolled, the enrolment script runs
# under bash in a scratch HOME, and OpenSSH's own ssh reaches the daemon's
# control mode through `ssh-proxy` and the QUIC endpoint. Commands other
# than control mode, and every certificate this server cannot honour, are
# refused; a read-only certificate changes nothing.
source "$(dirname "$0")/lib.bash"
# Log lines without colour codes, so they can be matched.
export NO_COLOR=1
PY=/usr/bin/python3
H=$TMP_ROOT/home
CH=$TMP_ROOT/client
mkdir -p "$CH/.ssh"


# A short login grace, so the streams that never log in end within the test.
GRACE=5
FERROWLIGHT_SSH_LOGIN_GRACE=$GRACE "$BUILD/ferrowlight" --home "$H" start >"$TMP_ROOT/out" 2>"$TMP_ROOT/err" &
PID=$!
cleanup_hooks+=("kill -TERM $PID 2>/dev/null; wait $PID 2>/dev/null")
wait_for 20 "the daemon's socket" accepts "$H/sock"

ssh-keygen -q -t ed25519 -N '' -C me@laptop -f "$CH/.ssh/id_ed25519" </dev/null
"$BUILD/ferrowlight" --home "$H" enroll "$CH/.ssh/id_ed25519.pub" --id laptop --relay none >"$TMP_ROOT/enrol.sh" ||
  fail "enroll with a key"
M=$(sed -n 's/^# then: ssh \([a-z0-9_-]*\)\.ferrowlight .*/\1/p' "$TMP_ROOT/enrol.sh")
[ -n "$M" ] || fail "no machine name in the script: $(cat "$TMP_ROOT/enrol.sh")"
HOME=$CH bash "$TMP_ROOT/enrol.sh" || fail "the enrolment script failed"
grep -qxF 'Include ~/.ssh/ferrowlight/*/config' "$CH/.ssh/config" || fail "no Include line in ~/.ssh/config"

# ssh takes "~" from the password database, not from HOME: point the
# enrolled stanza at the scratch HOME for the runs below.
sed "s#~/#$CH/#g" "$CH/.ssh/ferrowlight/$M/config" >"$CH/ssh_config"
# Its ProxyCommand is our client, which must find the scratch HOME too.
SSH=(env HOME="$CH" ssh -F "$CH/ssh_config" -i "$CH/.ssh/id_ed25519" -o IdentitiesOnly=yes -o BatchMode=yes
  -o GlobalKnownHostsFile=/dev/null)

"${SSH[@]}" -G "$M.ferrowlight" | grep -qx 'proxycommand ferrowlight ssh-proxy %h' ||
  fail "ssh -G shows no ProxyCommand: $("${SSH[@]}" -G "$M.ferrowlight" | grep -i proxy)"

# Control mode over ssh -> ssh-proxy -> QUIC.
out=$(printf 'list-sessions\n\n' | timeout 30 "${SSH[@]}" "$M.ferrowlight" 2>"$TMP_ROOT/ssh-err") ||
  fail "ssh into control mode failed: $(cat "$TMP_ROOT/ssh-err"); daemon: $(tail -20 "$TMP_ROOT/err")"
case $out in *'%begin '*'%end '*) ;; *) fail "no control-mode reply block: $out" ;; esac
grep -q "ssh .*: accepted certificate laptop (serial [0-9]*) for user cc" "$TMP_ROOT/err" ||
  fail "no accepted line in the log: $(tail -20 "$TMP_ROOT/err")"
grep -q "ssh .*: control mode for laptop (ssh) (ReadWrite)" "$TMP_ROOT/err" || fail "no control-mode line in the log"

# A read-only certificate, with "exec cc" in place of a shell: a read-only
# control-mode client.
ssh-keygen -q -t ed25519 -N '' -f "$CH/.ssh/ro" </dev/null
"$BUILD/ferrowlight" --home "$H" enroll "$CH/.ssh/ro.pub" --id viewer --read-only --relay none --json |
  "$PY" -c 'import json,sys; print(json.load(sys.stdin)["certificate"])' >"$CH/ro-cert.pub"
ro=$(printf 'list-sessions\n\n' | HOME=$CH timeout 30 ssh -F "$CH/ssh_config" -i "$CH/.ssh/ro" -o CertificateFile="$CH/ro-cert.pub" \
  -o IdentitiesOnly=yes -o BatchMode=yes -o GlobalKnownHostsFile=/dev/null "$M.ferrowlight" cc 2>"$TMP_ROOT/ro-err") ||
  fail "read-only ssh failed: $(cat "$TMP_ROOT/ro-err")"
case $ro in *'%begin '*) ;; *) fail "no control-mode reply for exec cc: $ro" ;; esac
grep -q "ssh .*: control mode for viewer (ssh) (ReadOnly)" "$TMP_ROOT/err" || fail "no read-only control-mode line"

# Any other command: the refusal text on stdout and status 1.
set +e
timeout 30 "${SSH[@]}" "$M.ferrowlight" ls >"$TMP_ROOT/ls-out" 2>"$TMP_ROOT/ls-err" </dev/null
status=$?
set -e
[ "$status" = 1 ] || fail "ssh ls ended with $status, not 1: $(cat "$TMP_ROOT/ls-err")"
printf 'ferrowlight: only control mode is served over ssh (use `cc`)\r\n' | cmp -s - "$TMP_ROOT/ls-out" ||
  fail "ssh ls printed $(od -c "$TMP_ROOT/ls-out" | head -5)"

# Refusals, with a configuration that holds no enrolled certificate: each
# row is a key and, but for the plain key, a certificate for it. Every one
# gets "Permission denied"; the daemon's log says why (a plain key is
# refused without a word).
"$PY" - "$H/identity.key" "$TMP_ROOT/ourca" <<'PYEOF'
import sys
from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
seed = bytes.fromhex(open(sys.argv[1]).read().strip())
key = Ed25519PrivateKey.from_private_bytes(seed)
open(sys.argv[2], "wb").write(key.private_bytes(s.Encoding.PEM, s.PrivateFormat.OpenSSH, s.NoEncryption()))
PYEOF
chmod 600 "$TMP_ROOT/ourca"
ssh-keygen -q -t ed25519 -N '' -f "$TMP_ROOT/otherca" </dev/null
ID=$(sed -n 's/^ *HostName //p' "$CH/ssh_config")
grep -Eiv '^ *(CertificateFile|IdentityFile) ' "$CH/ssh_config" >"$TMP_ROOT/bare_config"
OTHER_ID=$(printf 'a%.0s' $(seq 64))
CRIT='which this server does not enforce'
# The refusals among the SSH server's warnings (a client that leaves may
# add a line of its own about the session's end).
refusals() { grep 'WARN zezozuzizovu::sshsrv' "$TMP_ROOT/err" | grep -v ': session ended with ' || true; }
sshsrv_warns() { refusals | wc -l; }
i=0
while IFS='|' read -r what ca args reason; do
  i=$((i + 1))
  K=$TMP_ROOT/k$i
  ssh-keygen -q -t ed25519 -N '' -f "$K" </dev/null
  CERT=()
  if [ "$ca" != none ]; then
    eval "ssh-keygen -q -s '$TMP_ROOT/$ca' -I row$i $args '$K.pub'" || fail "$what: signing failed"
    CERT=(-o CertificateFile="$K-cert.pub")
  fi
  warns=$(sshsrv_warns)
  set +e
  HOME=$CH timeout 30 ssh -F "$TMP_ROOT/bare_config" -i "$K" "${CERT[@]}" -o IdentitiesOnly=yes -o BatchMode=yes \
    -o GlobalKnownHostsFile=/dev/null "$M.ferrowlight" </dev/null >/dev/null 2>"$TMP_ROOT/row-err"
  status=$?
  set -e
  [ "$status" != 0 ] || fail "$what: logged in"
  grep -q 'Permission denied' "$TMP_ROOT/row-err" || fail "$what: no Permission denied: $(cat "$TMP_ROOT/row-err")"
  if [ -z "$reason" ]; then
    # The refusal went out after anything the daemon logs for it.
    [ "$(sshsrv_warns)" = "$warns" ] || fail "$what: logged $(refusals | tail -1)"
  else
    wait_for 10 "$what: a WARN line" sh -c "[ \$(grep 'WARN zezozuzizovu::sshsrv' '$TMP_ROOT/err' | grep -vc ': session ended with ') -gt $warns ]"
    refusals | tail -n +$((warns + 1)) | grep -qE "ssh .*: $reason\$" ||
      fail "$what: the daemon logged $(refusals | tail -n +$((warns + 1)))"
  fi
done <<EOF
expired|ourca|-n "$ID,cc" -V 20200101:20200102|certificate rejected: certificate validation failed
not yet valid|ourca|-n "$ID,cc" -V +1d:+2d|certificate rejected: certificate validation failed
wrong principal|ourca|-n "$OTHER_ID,cc"|certificate is for another endpoint
no principals|ourca||certificate is for another endpoint
another authority|otherca|-n "$ID,cc"|certificate rejected: certificate validation failed
force-command|ourca|-n "$ID,cc" -O force-command=/bin/true|certificate carries critical option force-command, $CRIT
source-address|ourca|-n "$ID,cc" -O source-address=127.0.0.1/32|certificate carries critical option source-address, $CRIT
a plain key|none||
EOF

# A certificate this server would honour, signed for by another key (an
# agent that holds someone else's certificate): refused at once with
# "Permission denied", as OpenSSH refuses it, not left waiting for the
# login grace.
ssh-keygen -q -t ed25519 -N '' -f "$TMP_ROOT/theirs" </dev/null
ssh-keygen -q -t ed25519 -N '' -f "$TMP_ROOT/mine" </dev/null
ssh-keygen -q -s "$TMP_ROOT/ourca" -I theirs -n "$ID,cc" "$TMP_ROOT/theirs.pub" || fail "signing their key failed"
rm "$TMP_ROOT/theirs"  # only the agent signs, and with the other key
"$PY" "$(dirname "$0")/helpers/wrong_key_agent.py" "$TMP_ROOT/agent" "$TMP_ROOT/theirs-cert.pub" "$TMP_ROOT/mine" &
AGENT=$!
cleanup_hooks+=("kill $AGENT 2>/dev/null")
wait_for 10 "the agent's socket" test -S "$TMP_ROOT/agent"
set +e
started=$SECONDS
HOME=$CH SSH_AUTH_SOCK="$TMP_ROOT/agent" timeout 30 ssh -F "$TMP_ROOT/bare_config" -i "$TMP_ROOT/theirs-cert.pub" \
  -o IdentitiesOnly=yes -o BatchMode=yes -o GlobalKnownHostsFile=/dev/null -v "$M.ferrowlight" </dev/null \
  >/dev/null 2>"$TMP_ROOT/wrong-err"
status=$?
set -e
took=$((SECONDS - started))
[ "$status" != 0 ] || fail "a signature by another key logged in"
grep -q 'Server accepts key: .*ED25519-CERT' "$TMP_ROOT/wrong-err" ||
  fail "the agent's certificate was not offered: $(grep -i 'offering\|agent' "$TMP_ROOT/wrong-err")"
grep -q 'Permission denied' "$TMP_ROOT/wrong-err" || fail "a signature by another key: $(tail -5 "$TMP_ROOT/wrong-err")"
[ "$took" -lt "$GRACE" ] || fail "a signature by another key was answered after $took s"
wait_for 10 "the refusal in the log" grep -q 'WARN zezozuzizovu::sshsrv: ssh .*: certificate rejected: signed with another key than its own$' "$TMP_ROOT/err"
kill "$AGENT"

# A read-only certificate changes nothing: input, closing, renaming and
# new windows are refused, and the session stays as it was.
S=$("$BUILD/ferrowlight" --home "$H" new -- sh -c "exec cat >'$TMP_ROOT/typed'")
LS_BEFORE=$("$BUILD/ferrowlight" --home "$H" ls | awk '{print $1, $2, $3, $5}')
ro=$(printf 'send-keys -t @%s -l hello\nsend-keys -t @%s Enter\nkill-window -t @%s\nrename-window -t @%s renamed\nnew-window\n\n' \
  "$S" "$S" "$S" "$S" | HOME=$CH timeout 30 ssh -F "$CH/ssh_config" -i "$CH/.ssh/ro" -o CertificateFile="$CH/ro-cert.pub" \
  -o IdentitiesOnly=yes -o BatchMode=yes -o GlobalKnownHostsFile=/dev/null "$M.ferrowlight" cc 2>"$TMP_ROOT/ro-err") ||
  fail "read-only ssh failed: $(cat "$TMP_ROOT/ro-err")"
[ "$(echo "$ro" | grep -c '^%error ')" = 5 ] && [ "$(echo "$ro" | grep -cx 'read-only client')" = 5 ] ||
  fail "the read-only client was not refused five times: $ro"
[ "$("$BUILD/ferrowlight" --home "$H" ls | awk '{print $1, $2, $3, $5}')" = "$LS_BEFORE" ] ||
  fail "ls changed under a read-only client: $("$BUILD/ferrowlight" --home "$H" ls)"
# Input of a read-write client, sent after the refused one, arrives alone.
printf 'send-keys -t @%s -l marker\nsend-keys -t @%s Enter\n\n' "$S" "$S" |
  timeout 30 "${SSH[@]}" "$M.ferrowlight" >/dev/null 2>&1 || fail "read-write send-keys failed"
wait_for 10 "the read-write input in the session" grep -qx marker "$TMP_ROOT/typed"
[ "$(cat "$TMP_ROOT/typed")" = marker ] || fail "the session got: $(od -c "$TMP_ROOT/typed" | head -3)"

# Keys sent faster than control mode takes them fill the channel's buffer
# towards it: the SSH side waits for room, and every key arrives in order.
BS=$("$BUILD/ferrowlight" --home "$H" new -- sh -c "stty raw -echo; exec cat >'$TMP_ROOT/burst'")
wait_for 10 "the burst session's file" test -e "$TMP_ROOT/burst"
"$PY" -c "
import sys
for i in range(40000): sys.stdout.write('send-keys -t @$BS -l k%06d.\\n' % i)
sys.stdout.write('\\n')" >"$TMP_ROOT/burst-in"
"$PY" -c "
import sys
sys.stdout.write(''.join('k%06d.' % i for i in range(40000)))" >"$TMP_ROOT/burst-want"
timeout 120 "${SSH[@]}" "$M.ferrowlight" <"$TMP_ROOT/burst-in" >/dev/null 2>&1 || fail "the burst over ssh failed"
burst_whole() { [ "$(stat -c %s "$TMP_ROOT/burst")" -ge "$(stat -c %s "$TMP_ROOT/burst-want")" ]; }
wait_for 30 "every key of the burst in the session" burst_whole
cmp -s "$TMP_ROOT/burst" "$TMP_ROOT/burst-want" ||
  fail "the burst arrived as $(stat -c %s "$TMP_ROOT/burst") bytes, not $(stat -c %s "$TMP_ROOT/burst-want"): $(cmp "$TMP_ROOT/burst" "$TMP_ROOT/burst-want")"

# 400 streams that send only an identification line, from 40 peers: the
# daemon holds a bounded number of them (each costs a thread) and closes
# every one within the grace time, while a real login goes through.
threads() { ls "/proc/$PID/task" | wc -l; }
BEFORE=$(threads)
"$BUILD/fl-probe" ssh-banners "$ID" 40 10 $((GRACE + 10)) >"$TMP_ROOT/banners.out" 2>&1 &
BANNERS=$!
cleanup_hooks+=("kill $BANNERS 2>/dev/null")
wait_for 60 "400 streams sent" grep -qx "sent 400" "$TMP_ROOT/banners.out"
SENT_AT=$SECONDS
DURING=$(threads)
[ "$DURING" -le $((BEFORE + 64 + 8)) ] || fail "the daemon went from $BEFORE to $DURING threads"
out=$(printf 'list-sessions\n\n' | timeout 30 "${SSH[@]}" "$M.ferrowlight" 2>"$TMP_ROOT/ssh-err") ||
  fail "a login beside the stalled streams failed: $(cat "$TMP_ROOT/ssh-err")"
case $out in *'%begin '*'%end '*) ;; *) fail "no control-mode reply beside the stalled streams: $out" ;; esac
wait "$BANNERS" || fail "streams left open: $(cat "$TMP_ROOT/banners.out")"
grep -qx "closed 400" "$TMP_ROOT/banners.out" || fail "the probe said: $(cat "$TMP_ROOT/banners.out")"
[ $((SECONDS - SENT_AT)) -le $((GRACE + 3)) ] || fail "the streams ended $((SECONDS - SENT_AT)) s after they were sent"
wait_for 10 "the threads back near $BEFORE" sh -c "[ \$(ls /proc/$PID/task | wc -l) -le $((BEFORE + 4)) ]"

# ssh-proxy ends as soon as the daemon's side does, saying why in one line,
# while its standard input stays open.
mkfifo "$TMP_ROOT/proxy-in"
env HOME="$CH" "$BUILD/ferrowlight" ssh-proxy "$ID" <"$TMP_ROOT/proxy-in" >"$TMP_ROOT/proxy-out" 2>"$TMP_ROOT/proxy-err" &
PROXY=$!
cleanup_hooks+=("kill $PROXY 2>/dev/null")
exec 8>"$TMP_ROOT/proxy-in"
printf 'SSH-2.0-probe\r\n' >&8
wait_for 20 "the daemon's banner through ssh-proxy" grep -q '^SSH-2.0-' "$TMP_ROOT/proxy-out"

kill -TERM "$PID"
wait "$PID" || true
[ ! -e "$H/sock" ] || fail "the daemon left its socket behind"
wait_for 1 "ssh-proxy to end once the daemon has gone" sh -c "! kill -0 $PROXY 2>/dev/null"
exec 8>&-
[ "$(wc -l <"$TMP_ROOT/proxy-err")" -le 1 ] || fail "ssh-proxy said: $(cat "$TMP_ROOT/proxy-err")"
