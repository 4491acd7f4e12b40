#!/usr/bin/env bash
# Two sessions' requests that GitHub refuses for want of a token start one
# device-flow login between them; once the user approves, both are sent
# again with the new token. The upkeep then follows the file the login wrote
# and refreshes the token before it expires.
source "$(dirname "$0")/lib.bash"
source "$FERROWLIGHT_SOURCE_DIR/tests/github/lib.bash"
H=$TMP_ROOT/home S=$TMP_ROOT/state
mkdir -p "$H" "$S"
# Expiring within the refresh margin, so the upkeep refreshes it.
echo '{"access_token": "gho_first", "expires_in": 300, "refresh_token": "ghr_first"}' >"$GHDIR/token.json"
mkfifo "$TMP_ROOT/in"
SPDLOG_LEVEL=info,zezozuzizovu::github=debug "$BUILD/github-harness" --home "$H" --state "$S" --extra-root "$SSL_CERT_FILE" --sessions 2 \
  --refresh-secs 2 <"$TMP_ROOT/in" >"$TMP_ROOT/out" 2>"$TMP_ROOT/log" &
HPID=$!
exec {cmd}>"$TMP_ROOT/in"
cleanup_hooks+=("kill $HPID")
wait_for 20 "the manager to start" grep -q '"port"' "$TMP_ROOT/out"
grep -q 'github: proxying anonymously (no login; run `ferrowlight github login`)' "$TMP_ROOT/log" || fail "anonymous start"

# The sessions see the CA files where their environment says, as the
# read-only mount gives them.
mkdir -p /etc/ferrowlight
mount --bind -o ro "$S/etc/ferrowlight" /etc/ferrowlight
env_of() {
  /usr/bin/python3 -c '
import json, shlex, sys
d = json.loads(open(sys.argv[1]).readline())
print(" ".join("%s=%s" % (k, shlex.quote(v)) for k, v in d["sessions"][sys.argv[2]]))' "$TMP_ROOT/out" "$1"
}
session_curl() {  # session, output file, URL
  eval "env -i PATH=/usr/bin:/bin $(env_of "$1") curl -sS -o $2 -w '%{http_code}' $3"
}

session_curl 1 "$TMP_ROOT/r1" https://api.github.com/need-token/one >"$TMP_ROOT/c1" 2>&1 &
C1=$!
session_curl 2 "$TMP_ROOT/r2" https://api.github.com/need-token/two >"$TMP_ROOT/c2" 2>&1 &
C2=$!
both_refused() { [ "$(fake_requests /need-token/one)" = 1 ] && [ "$(fake_requests /need-token/two)" = 1 ]; }
wait_for 20 "both token-less requests to reach GitHub" both_refused
wait_for 20 "the login notice" grep -q '"event":"requested"' "$TMP_ROOT/out"
echo status >&$cmd
wait_for 10 "the pending login" grep -q '"pending":"WDJB-MJHT"' "$TMP_ROOT/out"
touch "$GHDIR/approved"
wait "$C1" || fail "session 1's curl: $(cat "$TMP_ROOT/c1")"
wait "$C2" || fail "session 2's curl: $(cat "$TMP_ROOT/c2")"
for i in 1 2; do
  [ "$(cat "$TMP_ROOT/c$i")" = 200 ] || fail "session $i got $(cat "$TMP_ROOT/c$i")"
  grep -q '"authorization": "Bearer gho_first"' "$TMP_ROOT/r$i" || fail "session $i's retry: $(cat "$TMP_ROOT/r$i")"
done
[ "$(fake_requests /need-token/one)" = 2 ] && [ "$(fake_requests /need-token/two)" = 2 ] || fail "not one retry each"
[ "$(fake_requests /login/device/code)" = 1 ] || fail "$(fake_requests /login/device/code) device-code requests"
[ "$(grep -c '"event":"requested"' "$TMP_ROOT/out")" = 1 ] || fail "more than one login notice"
grep -q '"event":"resolved","login":"octocat","ok":true' "$TMP_ROOT/out" || fail "no success notice: $(cat "$TMP_ROOT/out")"
[ "$(grep -c 'needs credentials for api.github.com; login code WDJB-MJHT at https://github.com/login/device (standard permissions)' "$TMP_ROOT/log")" = 1 ] ||
  fail "the login line: $(cat "$TMP_ROOT/log")"
grep -q 'github: session s[12] needs credentials' "$TMP_ROOT/log" || fail "the login line names no session"
grep -q 'github: logged in as octocat' "$TMP_ROOT/log" || fail "no logged-in line"
[ "$(mode_of "$H/github.json")" = 600 ] || fail "token file mode after the session login"
grep -q '"client_id": "test-standard-app-01"' "$H/github.json" || fail "the session login's app"

# The upkeep refreshes the expiring token; the file the login wrote is no
# outside change to it.
wait_for 20 "the refresh" grep -q 'github: token refreshed' "$TMP_ROOT/log"
[ "$(grep -c 'github: token file changed' "$TMP_ROOT/log")" = 0 ] || fail "the login's write counted as a change"
[ "$(mode_of "$H/github.json")" = 600 ] || fail "token file mode after the refresh"
grep -q '"access_token": "gho_refreshed1"' "$H/github.json" || fail "refreshed file: $(cat "$H/github.json")"
grep -q '"refresh_token": "ghr_next1"' "$H/github.json" || fail "the new refresh token"
grep -q '"body": "client_id=test-standard-app-01&grant_type=refresh_token&refresh_token=ghr_first"' "$GHDIR/requests.log" ||
  fail "the refresh request"
[ "$(session_curl 1 "$TMP_ROOT/r3" https://api.github.com/need-token/three)" = 200 ] || fail "after the refresh"
grep -q '"authorization": "Bearer gho_refreshed1"' "$TMP_ROOT/r3" || fail "the proxy kept the old token"
# Two more passes: the refresh's own write is no outside change.
wait_for 20 "two upkeep passes after the refresh" sh -c \
  "awk '/github: token refreshed/ { r = 1; next } r && /github: token upkeep pass done/ { n++ } END { exit !(n >= 3) }' '$TMP_ROOT/log'"
[ "$(grep -c 'github: token file changed' "$TMP_ROOT/log")" = 0 ] || fail "the refresh's write counted as a change"
echo PASS
