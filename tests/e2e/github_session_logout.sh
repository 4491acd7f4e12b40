#!/usr/bin/env bash
# A logout right after a login the daemon ran for a session is noticed by
# the next upkeep pass: the proxy stops sending the token.
source "$(dirname "$0")/lib.bash"
source "$FERROWLIGHT_SOURCE_DIR/tests/github/lib.bash"
FL=$BUILD/ferrowlight-testapps
H=$TMP_ROOT/home S=$TMP_ROOT/state
mkdir -p "$H" "$S"
PASS_SECS=3
mkfifo "$TMP_ROOT/in"
SPDLOG_LEVEL=info "$BUILD/github-harness" --home "$H" --state "$S" --extra-root "$SSL_CERT_FILE" --sessions 1 \
  --refresh-secs $PASS_SECS <"$TMP_ROOT/in" >"$TMP_ROOT/out" 2>"$TMP_ROOT/log" &
HPID=$!
exec {cmd}>"$TMP_ROOT/in"
cleanup_hooks+=("kill $HPID")
wait_for 20 "the manager to start" grep -q '"port"' "$TMP_ROOT/out"

mkdir -p /etc/ferrowlight
mount --bind -o ro "$S/etc/ferrowlight" /etc/ferrowlight
env_of() {
  /usr/bin/python3 -c '
import json, shlex, sys
d = json.loads(open(sys.argv[1]).readline())
print(" ".join("%s=%s" % (k, shlex.quote(v)) for k, v in d["sessions"][sys.argv[2]]))' "$TMP_ROOT/out" "$1"
}
session_curl() {  # output file, URL, curl options
  eval "env -i PATH=/usr/bin:/bin $(env_of 1) curl -sS -o $1 -w '%{http_code}' ${*:3} $2"
}
auth_of() {  # the Authorization the fake saw on PATH
  /usr/bin/python3 -c '
import json, sys
seen = [json.loads(l) for l in open(sys.argv[1]) if json.loads(l)["path"] == sys.argv[2]]
print(seen[-1]["authorization"] if seen else "unseen")' "$GHDIR/requests.log" "$1"
}

touch "$GHDIR/approved"
[ "$(session_curl "$TMP_ROOT/r1" https://api.github.com/need-token/one)" = 200 ] || fail "the login's retry"
wait_for 10 "the login's notice" grep -q '"event":"resolved","login":"octocat","ok":true' "$TMP_ROOT/out"
# At once, before the upkeep's next pass.
[ "$("$FL" --home "$H" github logout)" = "logged out" ] || fail "logout"
[ ! -e "$H/github.json" ] || fail "the token file stayed"

wait_for $((PASS_SECS + 5)) "the upkeep to notice the logout" \
  grep -q 'github: token file removed; proxying anonymously' "$TMP_ROOT/log"
rm -f "$GHDIR/approved"  # the refusal asks for a login again; it stays pending
session_curl "$TMP_ROOT/r2" https://api.github.com/need-token/two -m 3 >/dev/null 2>&1 || true
[ "$(auth_of /need-token/two)" = None ] || fail "a request after the logout carried $(auth_of /need-token/two)"
echo PASS
