#!/usr/bin/env bash
# Requests inside intercepted tunnels reach a fake GitHub with the token put
# where GitHub expects it, and nothing of the session's own credentials.
source "$(dirname "$0")/lib.bash"
source "$FERROWLIGHT_SOURCE_DIR/tests/ghproxy/lib.bash"
start_proxy a --token TESTTOKEN
c() { curl -sS -x "$PROXY_a" --cacert "$CADIR_a/ca.pem" "$@"; }

# Authorization by host, and never the session's own.
auth=$(c -H 'Authorization: token mine' -H 'Proxy-Authorization: Basic c2VjcmV0' https://api.github.com/user | echo_of header:authorization)
[ "$auth" = "Bearer TESTTOKEN" ] || fail "api host got Authorization '$auth'"
out=$(c -H 'Proxy-Authorization: Basic c2VjcmV0' https://github.com/x)
[ "$(echo_of header:authorization <<<"$out")" = "Basic eC1hY2Nlc3MtdG9rZW46VEVTVFRPS0VO" ] || fail "web host: $out"
[ "$(echo_of header:proxy-authorization <<<"$out")" = "-" ] || fail "Proxy-Authorization reached GitHub"
[ "$(c https://objects.githubusercontent.com/x | echo_of header:authorization)" = "-" ] || fail "objects host got a token"
[ "$(c 'https://github.com/dl?X-Amz-Signature=abc' | echo_of header:authorization)" = "-" ] || fail "pre-signed link got a token"
grep -q 'GET https://github.com/dl?X-Amz-Signature=REDACTED -> 200 OK' "$LOG_a" || fail "the query was not redacted in the log"
! grep -q 'X-Amz-Signature=abc' "$LOG_a" || fail "a query value reached the log"

# Host is the intercepted host, the target origin form, hop-by-hop gone,
# requests of a CONNECT to another port still go to port 443 (the override).
out=$(c -H 'Connection: close, X-Trace' -H 'X-Trace: 1' -H 'Keep-Alive: 5' -H 'Host: evil.example' \
  --connect-to api.github.com:8443:api.github.com:8443 https://api.github.com:8443/repos/o/r?q=1)
[ "$(echo_of line <<<"$out")" = "GET /repos/o/r?q=1 HTTP/1.1" ] || fail "request line: $out"
[ "$(echo_of header:host <<<"$out")" = "api.github.com" ] || fail "Host header: $out"
for h in x-trace keep-alive connection; do
  [ "$(echo_of header:$h <<<"$out")" = "-" ] || fail "hop-by-hop header $h was forwarded"
done

# A 3 MiB chunked upload arrives whole; 100 Continue is answered by the proxy.
head -c 3145728 /dev/urandom >"$TMP_ROOT/big"
want=$(sha256sum "$TMP_ROOT/big" | cut -d' ' -f1)
out=$(c -H 'Transfer-Encoding: chunked' --data-binary @"$TMP_ROOT/big" https://uploads.github.com/up)
[ "$(echo_of body_sha256 <<<"$out")" = "$want" ] || fail "chunked upload changed: $out"
out=$(c -v -H 'Expect: 100-continue' --expect100-timeout 30 --data-binary @"$TMP_ROOT/big" https://uploads.github.com/up 2>"$TMP_ROOT/v")
grep -q '< HTTP/1.1 100 Continue' "$TMP_ROOT/v" || fail "no 100 Continue"
[ "$(echo_of body_sha256 <<<"$out")" = "$want" ] || fail "expect upload changed"
[ "$(echo_of header:expect <<<"$out")" = "-" ] || fail "Expect was forwarded"

# A GET body is read whole only up to the limit.
head -c 1048577 /dev/zero >"$TMP_ROOT/over"
code=$(c -o "$TMP_ROOT/r" -w '%{http_code}' -X GET --data-binary @"$TMP_ROOT/over" https://api.github.com/g)
[ "$code" = 413 ] || fail "an oversized GET body gave $code"

# A reply with both Transfer-Encoding and Content-Length reaches the session with neither.
c -D "$TMP_ROOT/h" -o "$TMP_ROOT/b" https://api.github.com/te-and-cl
[ "$(cat "$TMP_ROOT/b")" = hello ] || fail "te-and-cl body"
! grep -qi '^content-length' "$TMP_ROOT/h" || fail "Content-Length survived Transfer-Encoding"

# Real git bodies through git http-backend.
export https_proxy=$PROXY_a GIT_SSL_CAINFO=$CADIR_a/ca.pem
git init -q "$TMP_ROOT/w"
git -C "$TMP_ROOT/w" -c user.name=t -c user.email=t@e commit -q --allow-empty -m one
git -C "$TMP_ROOT/w" push -q https://github.com/o/r.git HEAD:refs/heads/main || fail "git push"
[ "$(git ls-remote https://github.com/o/r.git refs/heads/main | cut -f1)" = "$(git -C "$TMP_ROOT/w" rev-parse HEAD)" ] ||
  fail "git ls-remote"
git clone -q -b main https://github.com/o/r.git "$TMP_ROOT/clone" || fail "git clone"
[ "$(git -C "$TMP_ROOT/clone" log --format=%s)" = one ] || fail "cloned history"
unset https_proxy

# Upstream failures are 502 with the failure text.
start_proxy dead --override api.github.com=127.0.0.1:1
code=$(curl -s -x "$PROXY_dead" --cacert "$CADIR_dead/ca.pem" -o "$TMP_ROOT/r" -w '%{http_code}' https://api.github.com/x)
[ "$code" = 502 ] || fail "dead upstream gave $code"
[ "$(cat "$TMP_ROOT/r")" = "upstream api.github.com: connect: Connection refused" ] || fail "502 text: $(cat "$TMP_ROOT/r")"

# No token: a 401 asks for a login once and the request goes again with it.
start_proxy login --login-token NEWTOKEN
out=$(curl -sS -x "$PROXY_login" --cacert "$CADIR_login/ca.pem" https://api.github.com/need-token/x)
[ "$(echo_of header:authorization <<<"$out")" = "Bearer NEWTOKEN" ] || fail "resend after login: $out"
[ "$(grep -c '401 without a token; asking for a login' "$LOG_login")" = 1 ] || fail "login lines"
[ "$(grep -c 'GET https://api.github.com/need-token/x -> ' "$LOG_login")" = 2 ] || fail "response lines"

# A policy that wants bodies sees the first MiB of a long one; revocation.
start_proxy pol --test-policy
cpol() { curl -sS -x "$PROXY_pol" --cacert "$CADIR_pol/ca.pem" "$@"; }
out=$(cpol -H 'Transfer-Encoding: chunked' --data-binary @"$TMP_ROOT/big" https://uploads.github.com/up)
[ "$(echo_of body_sha256 <<<"$out")" = "$want" ] || fail "prefix-then-stream upload changed"
grep -q 'policy saw POST /up body=1048576 truncated=true' "$LOG_pol" || fail "policy did not get the first MiB"
head -c 10240 /dev/urandom >"$TMP_ROOT/small"
cpol -H 'Transfer-Encoding: chunked' --data-binary @"$TMP_ROOT/small" https://uploads.github.com/small >/dev/null
grep -q 'policy saw POST /small body=10240 truncated=false' "$LOG_pol" || fail "policy did not get the small body"
cpol -H 'Authorization: Basic bWluZQ==' https://api.github.com/seen >/dev/null
grep -q 'policy saw GET /seen body=0 truncated=false session-authorization=Basic bWluZQ==' "$LOG_pol" ||
  fail "the policy did not see the session's headers as sent"
code=$(cpol -o "$TMP_ROOT/r" -w '%{http_code}' -X DELETE https://api.github.com/deny/o/r)
[ "$code" = 403 ] || fail "denial gave $code"
[ "$(cat "$TMP_ROOT/r")" = '{"error":"forbidden","host":"api.github.com","method":"DELETE","path":"/deny/o/r","reason":"test policy refuses /deny/o/r"}' ] ||
  fail "denial body: $(cat "$TMP_ROOT/r")"
# Revoked while its connection stays open: the next request there is refused.
"$PY" - "$PORT_pol" "$PW_pol" "$CADIR_pol/ca.pem" "$TMP_ROOT/proxy-pol/in" <<'PYEOF' || fail "revocation"
import base64, socket, ssl, sys, time
port, pw, ca, cmd = sys.argv[1:5]
s = socket.create_connection(("127.0.0.1", int(port)))
auth = base64.b64encode(f"s1:{pw}".encode()).decode()
s.sendall(f"CONNECT api.github.com:443 HTTP/1.1\r\nProxy-Authorization: Basic {auth}\r\n\r\n".encode())
assert s.recv(100).startswith(b"HTTP/1.1 200"), "CONNECT"
t = ssl.create_default_context(cafile=ca).wrap_socket(s, server_hostname="api.github.com")
def get():
    t.sendall(b"GET /r HTTP/1.1\r\nHost: api.github.com\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        data += t.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    n = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
    while len(body) < n:
        body += t.recv(65536)
    return head.split(b"\r\n")[0], body
assert get()[0] == b"HTTP/1.1 200 OK"
with open(cmd, "w") as f:
    f.write("revoke s1\n")
deadline = time.time() + 10
while True:
    line, body = get()
    if line.startswith(b"HTTP/1.1 403"):
        assert body == b"session revoked\n", body
        break
    assert time.time() < deadline, "still served after revocation"
    time.sleep(0.05)
PYEOF
grep -q 'session s1: GET https://api.github.com/r after revocation' "$LOG_pol" || fail "no revocation line"
echo ok
