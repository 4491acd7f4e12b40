# SSH access end to end: a client key is enrolled, the enrolment script runs
# under bash in a scratch HOME, and OpenSSH's own ssh reaches the daemon's
# control mode through `ssh-proxy` and the QUIC endpoint. Commands other
# than control mode and certificates of another authority are refused.
source "$(dirname "$0")/lib.bash"
PY=/usr/bin/python3
H=$TMP_ROOT/home
CH=$TMP_ROOT/client
mkdir -p "$CH/.ssh"

accepts() { "$PY" -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' "$1"; }

"$BUILD/ferrowlight" --home "$H" start >"$TMP_ROOT/out" 2>"$TMP_ROOT/err" &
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

# A certificate of another authority: refused, and the daemon says why.
ssh-keygen -q -t ed25519 -N '' -f "$TMP_ROOT/otherca" </dev/null
cp "$CH/.ssh/id_ed25519.pub" "$TMP_ROOT/other.pub"
ID=$(sed -n 's/^ *HostName //p' "$CH/ssh_config")
ssh-keygen -q -s "$TMP_ROOT/otherca" -I intruder -n "$ID,cc" "$TMP_ROOT/other.pub"
sed "s#$CH/.ssh/ferrowlight/$M/cert.pub#$TMP_ROOT/other-cert.pub#" "$CH/ssh_config" >"$TMP_ROOT/other_config"
set +e
timeout 30 ssh -F "$TMP_ROOT/other_config" -i "$CH/.ssh/id_ed25519" -o IdentitiesOnly=yes -o BatchMode=yes \
  -o GlobalKnownHostsFile=/dev/null "$M.ferrowlight" </dev/null >/dev/null 2>"$TMP_ROOT/bad-err"
status=$?
set -e
[ "$status" != 0 ] || fail "a certificate of another authority logged in"
grep -q 'Permission denied' "$TMP_ROOT/bad-err" || fail "no Permission denied: $(cat "$TMP_ROOT/bad-err")"
wait_for 10 "the rejection in the log" grep -q 'ssh .*: certificate rejected: certificate validation failed' "$TMP_ROOT/err"

kill -TERM "$PID"
wait "$PID" || true
[ ! -e "$H/sock" ] || fail "the daemon left its socket behind"
