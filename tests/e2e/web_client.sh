# `start --serve-web`: the static web-client server against curl and raw
# sockets: content types, the index.html fall-back, cache headers, paths that
# try to leave the directory, a connection cap that closes only connections that
# have sent no request, a flood of them beside downloads, and the log lines of a bind that fails and of an address that is not loopback.
source "$(dirname "$0")/lib.bash"
# Log lines without colour codes, so they can be matched.
export NO_COLOR=1
PY=/usr/bin/python3
FL="$BUILD/ferrowlight"
H=$TMP_ROOT/home
W=$TMP_ROOT/web
T=$TMP_ROOT/t
mkdir -p "$T" "$W/assets/deep" "$W/dl" "$W/.git"

free_port() { "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PIDS=()
start_daemon() {  # home log args...
  local home=$1 log=$2; shift 2
  "$FL" --home "$home" start "$@" >/dev/null 2>"$log" &
  local pid=$!
  PIDS+=("$pid")
  cleanup_hooks+=("kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null")
  wait_for 20 "the daemon's socket in $home" accepts "$home/sock"
}

printf '<!doctype html><title>index</title>\n' >"$W/index.html"
printf 'console.log(1)\n' >"$W/assets/app-1234.js"
for ext in mjs css svg png wasm json woff2 txt; do printf '%s' "$ext" >"$W/assets/f.$ext"; done
printf '\x89PNG\r\n\x1a\n' >"$W/noext"
printf '\x89PNG\r\n\x1a\n' >"$W/x.PNG"
printf 'secret\n' >"$W/.git/config"
head -c 5000000 /dev/urandom >"$W/assets/big.wasm"
truncate -s 50M "$W/dl/huge.bin"
ln -s /etc "$W/etc-link"
ln -s ../index.html "$W/assets/inside-link.html"

PORT=$(free_port)
start_daemon "$H" "$T/log" --serve-web "127.0.0.1:$PORT" --web-dir "$W"
wait_for 10 "the serving line" grep -qF "INFO zezozuzizovu::local: serving web client from $W at http://127.0.0.1:$PORT/" "$T/log"
! grep -q 'not a loopback address' "$T/log" || fail "a loopback address was warned about"
URL="http://127.0.0.1:$PORT"

# get PATH: status, content type, cache control and body of one answer.
get() {
  curl -s --path-as-is -o "$T/body" -D "$T/head" "$URL$1" || true
  status=$(head -1 "$T/head" | tr -d '\r')
  ctype=$(grep -i '^content-type: ' "$T/head" | cut -d' ' -f2- | tr -d '\r')
  cache=$(grep -i '^cache-control: ' "$T/head" | cut -d' ' -f2- | tr -d '\r')
}
IMM='public, max-age=31536000, immutable'
INDEX='text/html; charset=utf-8'
while IFS='|' read -r path want_status want_type want_cache want_body; do
  get "$path"
  [ "$status" = "HTTP/1.1 $want_status" ] || fail "$path: status $status"
  [ "$ctype" = "$want_type" ] || fail "$path: content type $ctype"
  [ "$cache" = "$want_cache" ] || fail "$path: cache control $cache"
  case $want_body in
    index) cmp -s "$T/body" "$W/index.html" || fail "$path: not index.html: $(head -c 80 "$T/body")" ;;
    file:*) cmp -s "$T/body" "$W/${want_body#file:}" || fail "$path: not ${want_body#file:}" ;;
    *) [ "$(cat "$T/body")" = "$want_body" ] || fail "$path: body $(head -c 80 "$T/body")" ;;
  esac
done <<EOF
/|200 OK|$INDEX|no-cache|index
/index.html?x=1#y|200 OK|$INDEX|no-cache|index
/assets/app-1234.js?v=2|200 OK|text/javascript|$IMM|file:assets/app-1234.js
/assets/f.mjs|200 OK|text/javascript|$IMM|mjs
/assets/f.css|200 OK|text/css|$IMM|css
/assets/f.svg|200 OK|image/svg+xml|$IMM|svg
/assets/f.png|200 OK|image/png|$IMM|png
/assets/f.wasm|200 OK|application/wasm|$IMM|wasm
/assets/f.json|200 OK|application/json|$IMM|json
/assets/f.woff2|200 OK|font/woff2|$IMM|woff2
/assets/f.txt|200 OK|application/octet-stream|$IMM|txt
/noext|200 OK|application/octet-stream|no-cache|file:noext
/x.PNG|200 OK|application/octet-stream|no-cache|file:x.PNG
/assets/inside-link.html|200 OK|$INDEX|$IMM|index
/assets/big.wasm|200 OK|application/wasm|$IMM|file:assets/big.wasm
/sessions/42|200 OK|$INDEX|no-cache|index
/assets/|200 OK|$INDEX|no-cache|index
/assets/deep/route|200 OK|$INDEX|no-cache|index
/assets/missing.css|404 Not Found|text/plain|no-cache|not found
/dl/latest|404 Not Found|text/plain|no-cache|not found
/%2e%2e/%2e%2e/etc/passwd|200 OK|$INDEX|no-cache|index
/etc-link/passwd|200 OK|$INDEX|no-cache|index
/etc-link/hostname.conf|404 Not Found|text/plain|no-cache|not found
EOF

# Refused targets get the 47-byte answer and nothing else.
refused='HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n'
for path in /../etc/passwd /a..b /assets/../../etc/passwd /.git/config /assets/.hidden.js /etc-link/../passwd; do
  curl -s --path-as-is -o /dev/null -D "$T/all" "$URL$path" || true
  printf "$refused" | cmp -s - "$T/all" || fail "$path: $(head -c 80 "$T/all")"
done
# raw REQUEST: the whole answer to one request sent as is.
raw() {
  "$PY" - "$PORT" "$1" <<'PYEOF'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(sys.argv[2].encode("latin-1").decode("unicode_escape").encode("latin-1"))
out = b""
while True:
    d = s.recv(65536)
    if not d:
        break
    out += d
sys.stdout.buffer.write(out)
PYEOF
}
for request in 'GET /index.html\x00.png HTTP/1.1\r\n\r\n' 'GET /in\x01dex.html HTTP/1.1\r\n\r\n' 'GET /a\x7fb HTTP/1.1\r\n\r\n'; do
  raw "$request" >"$T/all"
  printf "$refused" | cmp -s - "$T/all" || fail "$request: $(head -c 80 "$T/all" | od -c | head -2)"
done
# Every method gets the same answer, body and all; one word is the target /.
for request in 'POST /index.html HTTP/1.1\r\ncontent-length: 1\r\n\r\nx' 'HEAD / HTTP/1.1\r\n\r\n' 'GET\r\n\r\n'; do
  raw "$request" >"$T/all"
  head -1 "$T/all" | grep -q '^HTTP/1.1 200 OK' && tail -c "$(stat -c %s "$W/index.html")" "$T/all" | cmp -s - "$W/index.html" ||
    fail "$request: $(head -c 200 "$T/all")"
done

# The cap: 300 idle connections, the oldest closed for each one past 192
# from one address, a request then answered within a second, another
# address still admitted; the idle ones are cut at 10 s. Then the server
# still serves.
"$PY" "$(dirname "$0")/helpers/web_load.py" "$PORT" >"$T/load" || fail "$(cat "$T/load")"
get /
[ "$status" = "HTTP/1.1 200 OK" ] || fail "after the load: $status"
# 5,000 connections a second from one address that never ask for anything,
# for 10 s, beside 20 downloads of 50 MB from another address by readers
# that pause: none of the downloads is cut.
"$PY" "$(dirname "$0")/helpers/web_flood.py" "$PORT" /dl/huge.bin $((50 << 20)) 20 5000 10 >"$T/flood" ||
  fail "downloads beside a connection flood: $(cat "$T/flood")"
get /
[ "$status" = "HTTP/1.1 200 OK" ] || fail "after the flood: $status"

# A port in use: the WARN line, and the daemon runs on.
start_daemon "$TMP_ROOT/h2" "$T/log2" --serve-web "127.0.0.1:$PORT"
wait_for 10 "the bind warning" grep -qF "WARN zezozuzizovu::local: web server bind 127.0.0.1:$PORT: Address already in use" "$T/log2"
"$FL" --home "$TMP_ROOT/h2" ls >/dev/null || fail "the daemon without its web server does not answer"
# A port that cannot be.
start_daemon "$TMP_ROOT/h3" "$T/log3" --serve-web "127.0.0.1:70000"
wait_for 10 "the port warning" grep -qF "WARN zezozuzizovu::local: web server bind 127.0.0.1:70000: invalid port value" "$T/log3"
# Every address: a warning that pages travel unencrypted; a missing web
# directory answers 404 to everything.
PORT4=$(free_port)
start_daemon "$TMP_ROOT/h4" "$T/log4" --serve-web "0.0.0.0:$PORT4" --web-dir "$TMP_ROOT/none"
wait_for 10 "the serving line" grep -qF "serving web client from $TMP_ROOT/none at http://0.0.0.0:$PORT4/" "$T/log4"
grep -qF "WARN zezozuzizovu::local: web server 0.0.0.0:$PORT4: 0.0.0.0 is not a loopback address" "$T/log4" ||
  fail "no warning for 0.0.0.0: $(cat "$T/log4")"
URL="http://127.0.0.1:$PORT4"
get /
[ "$status" = "HTTP/1.1 404 Not Found" ] || fail "missing web dir: $status"
echo "web client: ok ($(cat "$T/load"); $(cat "$T/flood"))"
