#!/usr/bin/env bash
# The GitHub proxy's front door, tunnels and interception, with curl and
# openssl as the sessions' clients.
source "$(dirname "$0")/lib.bash"
source "$FERROWLIGHT_SOURCE_DIR/tests/ghproxy/lib.bash"
start_proxy a --test-policy
P=$PORT_a; PW=$PW_a; CA=$CADIR_a/ca.pem

# 407 before anything, then the exact 400 text.
code=$(curl -s -o "$TMP_ROOT/r" -w '%{http_code}' -x "http://127.0.0.1:$P" http://x/) || true
[ "$code" = 407 ] || fail "GET without credentials gave $code"
grep -qx 'ferrowlight github proxy: session credentials required' "$TMP_ROOT/r" || fail "407 text: $(cat "$TMP_ROOT/r")"
code=$(curl -s -o "$TMP_ROOT/r" -w '%{http_code}' -x "$PROXY_a" http://x/) || true
[ "$code" = 400 ] || fail "GET with credentials gave $code"
[ "$(cat "$TMP_ROOT/r")" = 'ferrowlight github proxy: only https (CONNECT) is supported' ] || fail "400 text"
out=$(curl -s -x "http://s1:wrong@127.0.0.1:$P" --cacert "$CA" https://api.github.com/ 2>&1 -w '%{http_connect}') || true
[[ "$out" == *407* ]] || fail "a wrong password was not refused with 407: $out"

# A denied CONNECT: 403 JSON with null method and path.
out=$(curl -s -x "$PROXY_a" https://denied.example/ 2>&1 -w '%{http_code}' -o /dev/null) || true
grep -q 'CONNECT denied.example:443 denied: no tunnels to denied.example' "$LOG_a" || fail "no denial line"

# A tunnel to a host that is not intercepted, through to openssl s_server.
openssl s_server -accept 0 -naccept 1 -www -cert "$TMP_ROOT/tca/fake.pem" -key "$TMP_ROOT/tca/fake.key" \
  >"$TMP_ROOT/s_server.out" 2>&1 </dev/null &
SP=$!
cleanup_hooks+=("kill $SP")
wait_for 10 "s_server to listen" grep -q ACCEPT "$TMP_ROOT/s_server.out"
SPORT=$(ss -ltnpH | grep "pid=$SP," | awk '{print $4}' | sed 's/.*://' | head -1)
[ -n "$SPORT" ] || fail "no s_server port"
page=$(curl -s -x "$PROXY_a" --cacert "$TMP_ROOT/tca/test-ca.pem" \
  "https://127.0.0.1:$SPORT/") || fail "the tunnel to s_server failed"
[[ "$page" == *"s_server"* ]] || fail "s_server page not seen through the tunnel"
wait_for 10 "the tunnel's closing line" grep -Eq "session s1: tunnel 127.0.0.1:$SPORT closed, [0-9]+ B up, [0-9]+ B down" "$LOG_a"

# Interception: the leaf presented whatever name the client indicates, its
# contents, ALPN http/1.1 only.
s() { openssl s_client -proxy "127.0.0.1:$P" -proxy_user s1 -proxy_pass "pass:$PW" -connect "$1" "${@:2}" </dev/null 2>&1 || true; }
out=$(s API.GitHub.com:8443 -servername other.example -CAfile "$CA" -verify_return_error -alpn h2,http/1.1 -showcerts)
grep -q 'Verify return code: 0 (ok)' <<<"$out" || fail "the leaf did not verify: $out"
grep -q 'ALPN protocol: http/1.1' <<<"$out" || fail "ALPN was not http/1.1"
awk '/BEGIN CERT/{n++} n==1{print} /END CERT/ && n==1{exit}' <<<"$out" >"$TMP_ROOT/leaf.pem"
text=$(openssl x509 -in "$TMP_ROOT/leaf.pem" -noout -text)
for want in 'Subject: CN = api.github.com' 'Issuer: O = Maplewick Derazu, CN = Maplewick Derazu sandbox CA' \
  'DNS:api.github.com' 'TLS Web Server Authentication' 'Digital Signature' 'CA:FALSE' 'ASN1 OID: prime256v1' \
  'ecdsa-with-SHA256' 'X509v3 Authority Key Identifier'; do
  grep -qF "$want" <<<"$text" || fail "leaf lacks '$want'"
done
catext=$(openssl x509 -in "$CA" -noout -text)
grep -qF 'X509v3 Name Constraints: critical' <<<"$catext" || fail "the CA has no name constraints"
out=$(s api.github.com:443 -CAfile "$CA" -alpn h2)
grep -q 'no application protocol' <<<"$out" || fail "an h2-only client was not refused: $out"
# The suites and groups: TLS 1.2 with an ECDSA suite, TLS 1.3 with x25519 and P-384.
out=$(s api.github.com:443 -CAfile "$CA" -tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305)
grep -q 'Cipher is ECDHE-ECDSA-CHACHA20-POLY1305' <<<"$out" || fail "TLS 1.2 suite: $out"
out=$(s api.github.com:443 -CAfile "$CA" -tls1_2 -cipher AES128-SHA)
grep -q 'Cipher is (NONE)\|handshake failure\|no cipher' <<<"$out" || fail "a suite outside the list was accepted"
out=$(s api.github.com:443 -CAfile "$CA" -tls1_3 -groups X25519)
grep -q 'Server Temp Key: X25519' <<<"$out" || fail "TLS 1.3 with x25519: $out"
out=$(s api.github.com:443 -CAfile "$CA" -tls1_3 -groups P-384)
grep -q 'Server Temp Key: ECDH, secp384r1' <<<"$out" || fail "TLS 1.3 with P-384: $out"
out=$(s api.github.com:443 -CAfile "$CA" -tls1_3 -groups P-521)
grep -q 'Cipher is (NONE)\|handshake failure' <<<"$out" || fail "a group outside the list was accepted"
# A client that does not trust the proxy CA ends the handshake; the proxy logs it.
curl -s -x "$PROXY_a" --cacert "$TMP_ROOT/tca/test-ca.pem" https://raw.githubusercontent.com/ >/dev/null 2>&1 || true
wait_for 10 "the TLS accept line" grep -q 'session s1: intercepted raw.githubusercontent.com: TLS accept: ' "$LOG_a"
echo "ok"
