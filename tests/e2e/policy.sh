#!/usr/bin/env bash
# The daemon's GitHub policy decides every request of its sessions: a policy
# forbidding repos/get refuses a session's request for a repository with the
# policy's reason, in the reply and in the log, while /user goes through to
# GitHub. A policy that does not validate, or a policy component file, stops
# the start with the reason. An upgrade leaves no worker of the old pool
# behind. A decision that runs past its deadline is refused and the
# component is started afresh.
source "$(dirname "$0")/lib.bash"
FL_FIXED_CA=1
source "$FERROWLIGHT_SOURCE_DIR/tests/github/lib.bash"
FL=$BUILD/ferrowlight-testapps
POL=$FERROWLIGHT_SOURCE_DIR/tests/github/policies
H=$TMP_ROOT/home
mkdir -p "$H"
printf '%s' '{"client_id": "test-standard-app-01", "login": "octocat", "access_token": "gho_first", "expires_at": null, "refresh_token": null, "refresh_expires_at": null}' >"$H/github.json"
chmod 600 "$H/github.json"

start_daemon() {  # log file, policy file
  NO_COLOR=1 SPDLOG_LEVEL=info "$FL" --home "$H" start --github-policy "$2" >"$TMP_ROOT/banner" 2>"$1" &
  DPID=$!
  cleanup_hooks+=("kill -TERM $DPID 2>/dev/null; wait $DPID 2>/dev/null")
  wait_for 60 "the daemon to answer" "$FL" --home "$H" ls
}
stop_daemon() {
  kill -TERM "$DPID"
  wait "$DPID" || true
  [ ! -e "$H/sock" ] || fail "the daemon left its socket behind"
}
# session_curl NAME URL: a session of the daemon runs curl with the
# environment the daemon gave it; NAME.code and NAME.body hold the answer.
session_curl() {
  rm -f "$TMP_ROOT/$1".*
  "$FL" --home "$H" new -- sh -c "date +%s%N >'$TMP_ROOT/$1.start'; \
    curl -sS -o '$TMP_ROOT/$1.body' -w '%{http_code}' '$2' >'$TMP_ROOT/$1.code' 2>'$TMP_ROOT/$1.err'; \
    date +%s%N >'$TMP_ROOT/$1.end'; touch '$TMP_ROOT/$1.done'" >/dev/null
  wait_for 30 "session $1's curl" test -e "$TMP_ROOT/$1.done"
}
took_ms() { echo $((($(cat "$TMP_ROOT/$1.end") - $(cat "$TMP_ROOT/$1.start")) / 1000000)); }

# A policy that forbids reading repositories.
start_daemon "$TMP_ROOT/log1" "$POL/forbid-repos-get.cedar"
grep -q "github policy $POL/forbid-repos-get.cedar loaded with the built-in component (ruletide [0-9a-f]*) in " "$TMP_ROOT/log1" ||
  fail "no loaded line: $(cat "$TMP_ROOT/log1")"
session_curl repo https://api.github.com/repos/o/r
[ "$(cat "$TMP_ROOT/repo.code")" = 403 ] || fail "repos/get: $(cat "$TMP_ROOT/repo.code" "$TMP_ROOT/repo.err")"
REASON='repos/get on Repo::\"o/r\" is not permitted (policy1)'
grep -qF "\"reason\":\"$REASON\"" "$TMP_ROOT/repo.body" || fail "the refusal: $(cat "$TMP_ROOT/repo.body")"
grep -qF '"host":"api.github.com","method":"GET","path":"/repos/o/r"' "$TMP_ROOT/repo.body" || fail "the refusal's request"
[ "$(fake_requests /repos/o/r)" = 0 ] || fail "the refused request reached GitHub"
grep -F "$(printf '%s' "$REASON" | sed 's/\\"/"/g')" "$TMP_ROOT/log1" | grep -q 'ferrowlight_ghproxy::proxy' ||
  fail "the refusal is not in the log: $(cat "$TMP_ROOT/log1")"
session_curl user https://api.github.com/user
[ "$(cat "$TMP_ROOT/user.code")" = 200 ] || fail "/user: $(cat "$TMP_ROOT/user.code" "$TMP_ROOT/user.err" "$TMP_ROOT/user.body")"
grep -q '"login": "octocat"' "$TMP_ROOT/user.body" || fail "/user's answer: $(cat "$TMP_ROOT/user.body")"
[ "$(fake_requests /user)" = 1 ] || fail "/user did not reach GitHub once"
# The pool's workers start with the policy, one per core the daemon may run
# on (its CPU mask, which it has from this test); an upgrade leaves none of
# them behind unreaped, and the new daemon starts its own.
pool_full() { [ "$(ps -o stat=,args= --ppid "$DPID" | grep -v '^Z' | grep -c ' ruletide-worker$')" = "$(nproc)" ]; }
wait_for 60 "a worker per core" pool_full
OLD_WORKERS=$(ps -o pid=,args= --ppid "$DPID" | awk '/ ruletide-worker$/ {print $1}')
cp "$FL" "$TMP_ROOT/candidate"
"$FL" --home "$H" upgrade --exe "$TMP_ROOT/candidate" >/dev/null 2>"$TMP_ROOT/up.err" || fail "upgrade: $(cat "$TMP_ROOT/up.err")"
wait_for 60 "the upgraded daemon's workers" pool_full
for pid in $OLD_WORKERS; do
  [ ! -e "/proc/$pid" ] || fail "the old pool's worker $pid is left: $(ps -o pid=,stat=,args= -p "$pid")"
done
session_curl user2 https://api.github.com/user
[ "$(cat "$TMP_ROOT/user2.code")" = 200 ] || fail "/user after the upgrade: $(cat "$TMP_ROOT/user2.code" "$TMP_ROOT/user2.err")"
stop_daemon

# Policies that cannot be loaded stop the start, with their reason.
for c in "invalid|$POL/invalid.cedar|policy does not validate against the GitHub schema" \
         "module|$POL/forbid-repos-get.cedar --github-policy-module $POL/none.wasm|this build cannot load WebAssembly components"; do
  IFS='|' read -r name args want <<<"$c"
  set +e
  # shellcheck disable=SC2086
  "$FL" --home "$H" start --github-policy $args >/dev/null 2>"$TMP_ROOT/$name.err"
  rc=$?
  set -e
  [ "$rc" = 1 ] || fail "$name: the start ended with $rc"
  grep -q "^Error: loading the GitHub policy $POL/[a-z-]*.cedar with " "$TMP_ROOT/$name.err" || fail "$name: $(cat "$TMP_ROOT/$name.err")"
  grep -qF "$want" "$TMP_ROOT/$name.err" || fail "$name: $(cat "$TMP_ROOT/$name.err")"
  [ ! -e "$H/sock" ] || fail "$name: a socket was left"
done

# A decision that runs past its deadline: a long repository name against
# patterns that make every match attempt backtrack.
/usr/bin/python3 - "$TMP_ROOT/slow.cedar" <<'PY'
import sys
pattern = "*" + "a" * 4000 + "b"
rules = ["permit(principal, action, resource);"]
rules += ['forbid(principal, action == GitHub::Action::"repos/get", resource) when { resource.name like "%s" };' % pattern] * 20
open(sys.argv[1], "w").write("\n".join(rules) + "\n")
PY
start_daemon "$TMP_ROOT/log2" "$TMP_ROOT/slow.cedar"
session_curl slow "https://api.github.com/repos/o/$(head -c 60000 /dev/zero | tr '\0' a)"
[ "$(cat "$TMP_ROOT/slow.code")" = 403 ] || fail "the slow decision: $(cat "$TMP_ROOT/slow.code" "$TMP_ROOT/slow.err")"
grep -q '"reason":"policy module failed: ' "$TMP_ROOT/slow.body" || fail "the slow decision's reason: $(head -c 600 "$TMP_ROOT/slow.body")"
grep -q 'WARN.*policy component failed: .*; re-instantiating' "$TMP_ROOT/log2" || fail "no re-instantiation: $(cut -c1-300 "$TMP_ROOT/log2")"
T_MS=$(took_ms slow)
[ "$T_MS" -ge 1900 ] && [ "$T_MS" -lt 6000 ] || fail "the slow decision took ${T_MS} ms"
# The fresh instance decides the next request under the same policy.
session_curl repo2 https://api.github.com/repos/o/r
[ "$(cat "$TMP_ROOT/repo2.code")" = 200 ] || fail "after the recovery: $(cat "$TMP_ROOT/repo2.code" "$TMP_ROOT/repo2.body")"
! grep -q 'could not be re-instantiated' "$TMP_ROOT/log2" || fail "the recovery failed"
stop_daemon
echo PASS
