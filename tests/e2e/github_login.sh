#!/usr/bin/env bash
# `github login`, `status` and `logout` against a fake GitHub: the device
# flow's lines and its paces, the token file byte for byte and owner-only,
# the app marker, the refusals.
source "$(dirname "$0")/lib.bash"
source "$FERROWLIGHT_SOURCE_DIR/tests/github/lib.bash"
FL=$BUILD/ferrowlight-testapps
H=$TMP_ROOT/home
mkdir -p "$H"
login() { "$FL" --home "$H" github login "$@" >"$TMP_ROOT/out" 2>"$TMP_ROOT/err"; }

[ "$("$FL" --home "$H" github status)" = 'not logged in (run `ferrowlight github login`)' ] || fail "status without a login"

# One pending answer, then the token; interval 0 polls a second apart.
echo '{"interval": 0}' >"$GHDIR/device.json"
printf '%s\n' '200 {"error":"authorization_pending"}' >"$GHDIR/plan"
touch "$GHDIR/approved"
login || fail "login: $(cat "$TMP_ROOT/err")"
diff <(printf '%s\n' 'Open https://github.com/login/device and enter the code: WDJB-MJHT' \
  '(waiting up to 15 minutes; standard permissions)' \
  'Logged in as octocat. A running daemon picks this up within a minute.') "$TMP_ROOT/out" || fail "login output"
[ "$(mode_of "$H/github.json")" = 600 ] || fail "token file mode after login"
/usr/bin/python3 - "$H/github.json" <<'PY' || fail "token file layout"
import json, sys, time
text = open(sys.argv[1]).read()
d = json.loads(text)
now = int(time.time())
assert abs(d["expires_at"] - (now + 28800)) < 30 and abs(d["refresh_expires_at"] - (now + 15897600)) < 30, d
want = ('{\n  "client_id": "test-standard-app-01",\n  "login": "octocat",\n  "access_token": "gho_first",\n'
        '  "expires_at": %d,\n  "refresh_token": "ghr_first",\n  "refresh_expires_at": %d\n}'
        % (d["expires_at"], d["refresh_expires_at"]))
assert text == want, repr(text)
PY
/usr/bin/python3 - "$GHDIR/requests.log" <<'PY' || fail "requests GitHub saw"
import json, sys
reqs = [json.loads(l) for l in open(sys.argv[1])]
dev = [r for r in reqs if r["path"] == "/login/device/code"]
polls = [r for r in reqs if r["path"] == "/login/oauth/access_token"]
user = [r for r in reqs if r["path"] == "/user"]
assert len(dev) == 1 and dev[0]["body"] == "client_id=test-standard-app-01&scope=repo", dev
assert dev[0]["ua"] == "ferrowlight/0.0.1" and dev[0]["accept"] == "application/json", dev
assert len(polls) == 2, polls
assert polls[0]["body"] == ("client_id=test-standard-app-01&device_code=dc-1&grant_type="
                            "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"), polls
assert len(user) == 1 and user[0]["host"] == "api.github.com" and user[0]["accept"] == "application/vnd.github+json"
PY
status=$("$FL" --home "$H" github status)
case "$status" in
  'logged in as octocat (standard permissions); access token valid for '4[78][0-9]' min; refresh token: yes') ;;
  *) fail "status after login: $status" ;;
esac
[ ! -e "$H/github-dangerous" ] || fail "a standard login left the marker"

# The repository-creating app: its id, its label, the empty marker; a later
# standard login removes the marker again.
login --dangerous || fail "dangerous login: $(cat "$TMP_ROOT/err")"
grep -qx '(waiting up to 15 minutes; DANGEROUS: can create repositories permissions)' "$TMP_ROOT/out" || fail "dangerous label"
[ -f "$H/github-dangerous" ] && [ ! -s "$H/github-dangerous" ] || fail "marker after a dangerous login"
[ "$(mode_of "$H/github.json")" = 600 ] || fail "token file mode after the dangerous login"
grep -q '"client_id": "test-dangerous-app01"' "$H/github.json" || fail "dangerous client id"
"$FL" --home "$H" github status | grep -q '(dangerous permissions)' || fail "status of a dangerous login"
login || fail "second standard login"
[ ! -e "$H/github-dangerous" ] || fail "a standard login kept the marker"

# Failures leave the file as it was.
before=$(cat "$H/github.json")
printf '%s\n' '200 {"error":"access_denied"}' >"$GHDIR/plan"
! login || fail "a denied login succeeded"
grep -qx 'Error: access was denied' "$TMP_ROOT/err" || fail "denied: $(cat "$TMP_ROOT/err")"
printf '%s\n' '200 {"error":"incorrect_client_credentials","error_description":"The client_id is wrong."}' >"$GHDIR/plan"
! login || fail "an OAuth error succeeded"
grep -qx 'Error: polling for the token' "$TMP_ROOT/err" && grep -q 'github: incorrect_client_credentials: The client_id is wrong.' "$TMP_ROOT/err" ||
  fail "OAuth error: $(cat "$TMP_ROOT/err")"
polls=$(fake_requests /login/oauth/access_token)
echo '{"expires_in": 0}' >"$GHDIR/device.json"
! login || fail "an expired code succeeded"
grep -qx 'Error: the code expired before it was entered' "$TMP_ROOT/err" || fail "expired: $(cat "$TMP_ROOT/err")"
[ "$(fake_requests /login/oauth/access_token)" = "$polls" ] || fail "an expired code was polled"
[ "$(cat "$H/github.json")" = "$before" ] || fail "a failed login changed the token file"

# Inside a session: refused before anything happens.
for sub in login logout status; do
  out=$(DUNECELL_HOME=$TMP_ROOT/dh DUNECELL_SOCKET=$TMP_ROOT/none "$BUILD/dunecell" github $sub 2>&1) && fail "github $sub ran inside a session"
  [[ "$out" == *'`dunecell github` runs on the host, not inside a session'* ]] || fail "refusal of $sub: $out"
done
[ "$(cat "$H/github.json")" = "$before" ] || fail "a refused command touched the token file"

# A build without client ids says how to set one.
if grep -q '^FERROWLIGHT_GITHUB_CLIENT_ID:STRING=$' "$BUILD/CMakeCache.txt"; then
  out=$("$BUILD/ferrowlight" --home "$H" github login 2>&1) && fail "a login without a client id succeeded"
  [[ "$out" == *"-DFERROWLIGHT_GITHUB_CLIENT_ID="* ]] || fail "no-client-id message: $out"
fi

[ "$("$FL" --home "$H" github logout)" = "logged out" ] || fail "first logout"
[ "$("$FL" --home "$H" github logout)" = "not logged in" ] || fail "second logout"
echo PASS
