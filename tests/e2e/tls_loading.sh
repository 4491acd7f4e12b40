# The TLS libraries are loaded only when they are used: an idle daemon has
# neither OpenSSL nor GnuTLS (its keys are derived without them); the first
# session has the GitHub proxy's authority made, with OpenSSL, and finds the
# files that trust it; the QUIC endpoint loads GnuTLS at the first handshake,
# and that handshake goes through. `--version`, `ls` and `new`, which start
# often and want to start fast, load neither.
source "$(dirname "$0")/lib.bash"
PY=/usr/bin/python3
H=$TMP_ROOT/home
FL=$BUILD/ferrowlight


"$FL" --home "$H" start >"$TMP_ROOT/out" 2>"$TMP_ROOT/err" &
PID=$!
cleanup_hooks+=("kill -TERM $PID 2>/dev/null; wait $PID 2>/dev/null")
wait_for 20 "the daemon's socket" accepts "$H/sock"
wait_for 10 "the banner" grep -q '^open: ' "$TMP_ROOT/out"
! grep -Eo 'lib(crypto|ssl|gnutls)\.so[^ ]*' "/proc/$PID/maps" >"$TMP_ROOT/idle.tls" ||
  fail "an idle daemon has a TLS library loaded: $(sort -u "$TMP_ROOT/idle.tls" | tr '\n' ' ')"
CA=$H/sandbox/etc/ferrowlight
[ ! -e "$CA/ferrowlight-ca.pem" ] || fail "an idle daemon wrote the proxy's authority"

# no_tls <what> <args...>: runs the client with the loader's trace on and
# fails if it opened a TLS library.
no_tls() {
  local what=$1; shift
  LD_DEBUG=files "$FL" "$@" >"$TMP_ROOT/cmd.out" 2>"$TMP_ROOT/ld.trace" || fail "$what exited with $?"
  ! grep -Eq 'libgnutls|libssl|libcrypto' "$TMP_ROOT/ld.trace" || fail "$what loaded a TLS library"
  grep -q 'calling init' "$TMP_ROOT/ld.trace" || fail "no loader trace from $what"
}
no_tls "--version" --version
no_tls "new" --home "$H" new -- sh -c 'exec sleep 1000'
grep -Eq '^[0-9]+$' "$TMP_ROOT/cmd.out" || fail "new printed: $(cat "$TMP_ROOT/cmd.out")"
grep -q 'libcrypto\.so' "/proc/$PID/maps" || fail "the first session started without the proxy's authority"
openssl x509 -noout -in "$CA/ferrowlight-ca.pem" || fail "the session's CA file is not a certificate"
cmp -s <(tail -c "$(stat -c %s "$CA/ferrowlight-ca.pem")" "$CA/ca-bundle.crt") "$CA/ferrowlight-ca.pem" ||
  fail "the session's bundle does not end with the proxy's authority"
no_tls "ls" --home "$H" ls
grep -q 'sleep 1000' "$TMP_ROOT/cmd.out" || fail "ls did not list the session: $(cat "$TMP_ROOT/cmd.out")"

"$FL" --home "$H" ticket >"$TMP_ROOT/ticket"
"$BUILD/fl-probe" hello "$TMP_ROOT/ticket" ticket "$TMP_ROOT/ticket" >"$TMP_ROOT/probe" 2>&1 ||
  fail "the first handshake: $(cat "$TMP_ROOT/probe")"
grep -q '^ok ' "$TMP_ROOT/probe" || fail "the first handshake said: $(cat "$TMP_ROOT/probe")"
grep -q 'libgnutls\.so' "/proc/$PID/maps" || fail "the endpoint shook hands without its TLS library"
