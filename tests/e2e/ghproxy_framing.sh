#!/usr/bin/env bash
# Message framing inside intercepted tunnels: what an HTTP/1.0 client gets,
# request bodies whose length is uncertain or whose coding would be lost, a client that never says hello,
# and a refusal the client reads in full although its body was not.
source "$(dirname "$0")/lib.bash"
source "$FERROWLIGHT_SOURCE_DIR/tests/ghproxy/lib.bash"
start_proxy a --test-policy --handshake-ms 1500
CA=$CADIR_a/ca.pem

# framing CASE: one raw exchange through a tunnel; prints what was seen.
framing() {
  "$PY" - "$PORT_a" "$PW_a" "$CA" "$1" <<'PY'
import base64, socket, ssl, sys, time
port, pw, ca, case = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
raw = socket.create_connection(("127.0.0.1", port), timeout=20)
auth = base64.b64encode(("s1:" + pw).encode()).decode()
raw.sendall(("CONNECT api.github.com:443 HTTP/1.1\r\nHost: api.github.com:443\r\n"
             "Proxy-Authorization: Basic %s\r\n\r\n" % auth).encode())
head = b""
while b"\r\n\r\n" not in head:
    head += raw.recv(1)
assert head.startswith(b"HTTP/1.1 200"), head
if case == "silent":
    t0 = time.monotonic()
    try:
        got = raw.recv(1)
    except socket.timeout:
        print("still open after 20s"); sys.exit()
    print("closed after %.1fs" % (time.monotonic() - t0) if got == b"" else "sent %r" % got)
    sys.exit()
ctx = ssl.create_default_context(cafile=ca)
tls = ctx.wrap_socket(raw, server_hostname="api.github.com", suppress_ragged_eofs=False)
reqs = {
    "http10": b"GET /te-and-cl HTTP/1.0\r\nHost: api.github.com\r\n\r\n",
    "chunked-identity": b"POST /x HTTP/1.1\r\nHost: api.github.com\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
                        b"5\r\nhello\r\n0\r\n\r\n",
    "chunked-identity-length": b"POST /x HTTP/1.1\r\nHost: api.github.com\r\nTransfer-Encoding: chunked, identity\r\n"
                               b"Content-Length: 5\r\n\r\nhello",
    "gzip-chunked": b"POST /x HTTP/1.1\r\nHost: api.github.com\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                    b"5\r\nhello\r\n0\r\n\r\n",
    "gzip-reply": b"GET /te-gzip HTTP/1.1\r\nHost: api.github.com\r\nConnection: close\r\n\r\n",
    "gzip-chunked-length": b"POST /x HTTP/1.1\r\nHost: api.github.com\r\nTransfer-Encoding: gzip, chunked\r\n"
                           b"Content-Length: 5\r\n\r\nhello",
}
tls.sendall(reqs[case])
out = b""
try:
    while True:
        b = tls.recv(65536)
        if not b:
            break
        out += b
    end = "closed cleanly"
except ssl.SSLEOFError:
    end = "closed without TLS close"
except socket.timeout:
    end = "still open"
head, _, body = out.partition(b"\r\n\r\n")
lines = head.decode().split("\r\n")
names = sorted(l.split(":")[0].lower() for l in lines[1:])
print("%s | %s | %r | %s" % (lines[0].split(" ")[1], ",".join(n for n in names if n in
      ("transfer-encoding", "content-length", "connection")), body, end))
PY
}
while IFS='|' read -r case want; do
  got=$(framing "$case") || fail "$case: the client failed"
  [ "$got" = "$want" ] || fail "$case: got '$got', wanted '$want'"
done <<'EOF_CASES'
http10|200 | connection | b'hello' | closed cleanly
chunked-identity|400 | connection,content-length | b'bad request framing\n' | closed cleanly
chunked-identity-length|400 | connection,content-length | b'bad request framing\n' | closed cleanly
gzip-chunked-length|400 | connection,content-length | b'bad request framing\n' | closed cleanly
gzip-chunked|400 | connection,content-length | b'bad request framing\n' | closed cleanly
gzip-reply|502 | connection,content-length | b'upstream api.github.com: a transfer coding other than chunked\n' | closed cleanly
EOF_CASES
got=$(framing silent)
[[ "$got" =~ ^closed\ after\ ([0-9]+)\.[0-9]s$ ]] || fail "a silent CONNECT: $got"
[ "${BASH_REMATCH[1]}" -ge 1 ] && [ "${BASH_REMATCH[1]}" -lt 10 ] || fail "a silent CONNECT: $got"
grep -q 'session s1: intercepted api.github.com: TLS accept: ' "$LOG_a" || fail "no line for the silent CONNECT"

# A refused upload: the client reads the whole 403 although the proxy never
# read most of the body.
head -c 10485760 /dev/zero >"$TMP_ROOT/big"
for i in 1 2 3 4 5; do
  code=$(curl -sS -x "$PROXY_a" --cacert "$CA" -H 'Expect:' --data-binary @"$TMP_ROOT/big" \
    -o "$TMP_ROOT/deny.body" -w '%{http_code}' https://api.github.com/deny/upload 2>"$TMP_ROOT/deny.err") ||
    fail "refused upload $i: $(cat "$TMP_ROOT/deny.err")"
  [ "$code" = 403 ] || fail "refused upload $i gave $code"
  grep -q '"reason":"test policy refuses /deny/upload"' "$TMP_ROOT/deny.body" || fail "403 body: $(cat "$TMP_ROOT/deny.body")"
done
echo PASS
