# Shared set-up of the proxy's end-to-end tests; source after tests/e2e/lib.bash.
# Gives: a test CA and a fake GitHub over TLS ($FAKE_PORT), `start_proxy
# NAME ARGS...` (a harness with GitHub's names pointing at the fake; sets
# PORT_<NAME>, PW_<NAME> for session s1 and PROXY_<NAME>), and `echo_of`.
GH=${FERROWLIGHT_SOURCE_DIR:?}/tests/ghproxy
PY=/usr/bin/python3
GH_HOSTS=(github.com api.github.com uploads.github.com codeload.github.com objects.githubusercontent.com
          raw.githubusercontent.com gist.githubusercontent.com)

bash "$GH/make_test_ca.sh" "$TMP_ROOT/tca"
mkdir -p "$TMP_ROOT/git/o"
git init -q --bare "$TMP_ROOT/git/o/r.git"
git --git-dir="$TMP_ROOT/git/o/r.git" config http.receivepack true

"$PY" "$GH/fake_github.py" "$TMP_ROOT/tca/fake.pem" "$TMP_ROOT/tca/fake.key" "$TMP_ROOT/git" "$TMP_ROOT/fake.port" \
  2>"$TMP_ROOT/fake.err" &
FAKE_PID=$!
cleanup_hooks+=("kill $FAKE_PID")
wait_for 10 "the fake GitHub to listen" test -s "$TMP_ROOT/fake.port"
FAKE_PORT=$(cat "$TMP_ROOT/fake.port")

# start_proxy NAME [harness args...]
start_proxy() {
  local name=$1; shift
  local dir="$TMP_ROOT/proxy-$name" args=() h
  mkdir -p "$dir"
  for h in "${GH_HOSTS[@]}" elsewhere.test; do args+=(--override "$h=127.0.0.1:$FAKE_PORT"); done
  mkfifo "$dir/in"
  SPDLOG_LEVEL=debug "$BUILD/ghproxy-harness" --ca-dir "$dir/ca" --extra-root "$TMP_ROOT/tca/test-ca.pem" \
    --session s1 "${args[@]}" "$@" <"$dir/in" >"$dir/out" 2>"$dir/log" &
  local pid=$!
  exec {fd}>"$dir/in"  # keeps the harness's command input open
  cleanup_hooks+=("kill $pid")
  eval "CMD_$name=$fd"
  wait_for 10 "the $name proxy to start" grep -q port "$dir/out"
  local port pw
  port=$("$PY" -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["port"])' "$dir/out")
  pw=$("$PY" -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["users"]["s1"])' "$dir/out")
  eval "PORT_$name=$port PW_$name=$pw PROXY_$name=http://s1:$pw@127.0.0.1:$port CADIR_$name=$dir/ca LOG_$name=$dir/log"
}

# echo_of FIELD: reads a fake echo on stdin and prints one field of it
# ("line", "body_len", "body_sha256", or "header:NAME" for that header or "-").
echo_of() {
  "$PY" -c '
import json, sys
d = json.load(sys.stdin); f = sys.argv[1]
if f.startswith("header:"):
    vals = [v for k, v in d["headers"] if k.lower() == f[7:].lower()]
    print(vals[0] if vals else "-")
else:
    print(d[f])' "$1"
}
