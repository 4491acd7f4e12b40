#!/usr/bin/env bash
# The daemon's proxy serves its sessions: two sessions' requests that GitHub
# refuses for want of a token start one device-flow login between them, the
# attached terminal shows its code naming the session that asked, and once
# the user approves both requests are sent again with the new token. An
# upgrade keeps the proxy's port and the sessions' passwords; a session that
# goes loses its password.
source "$(dirname "$0")/lib.bash"
FL_FIXED_CA=1
source "$FERROWLIGHT_SOURCE_DIR/tests/github/lib.bash"
FL=$BUILD/ferrowlight-testapps
H=$TMP_ROOT/home
mkdir -p "$H"
T="test$$"
TMUX_CMD=(tmux -L "$T" -f /dev/null)
cleanup_hooks+=('"${TMUX_CMD[@]}" kill-server 2>/dev/null')

"$FL" --home "$H" start >"$TMP_ROOT/banner" 2>"$TMP_ROOT/log" &
DPID=$!
cleanup_hooks+=("kill -TERM $DPID 2>/dev/null; wait $DPID 2>/dev/null")
wait_for 60 "the daemon to answer" "$FL" --home "$H" ls
grep -q 'github: proxying anonymously (no login; run `ferrowlight github login`)' "$TMP_ROOT/log" || fail "anonymous start"
PORT=$(grep -o 'github proxy on 127.0.0.1:[0-9]*' "$TMP_ROOT/log" | head -1 | cut -d: -f2)
[ -n "$PORT" ] || fail "no proxy line: $(cat "$TMP_ROOT/log")"

# Session 1 is the one the user watches.
"$FL" --home "$H" new -- sleep 600 >/dev/null
"${TMUX_CMD[@]}" new-session -d -s main -x 100 -y 30 "$FL --home $H attach 1 2>$TMP_ROOT/attach.err; sleep 600"
wait_for 10 "session 1 at the pane's size" sh -c "'$FL' --home '$H' ls | grep -Eq '^1 +running +100x30 '"

# A tmux control-mode client is there too; its input stays open on a FIFO.
mkfifo "$TMP_ROOT/cc.in"
"$FL" --home "$H" cc <"$TMP_ROOT/cc.in" >"$TMP_ROOT/cc.out" 2>"$TMP_ROOT/cc.err" &
CCPID=$!
cleanup_hooks+=("kill -TERM $CCPID 2>/dev/null; wait $CCPID 2>/dev/null")
exec 7>"$TMP_ROOT/cc.in"
wait_for 10 "the control-mode greeting" grep -q '^%session-changed ' "$TMP_ROOT/cc.out"

# session_curl ID-WORD PATH [GATE]: a session saves its proxy URL, waits
# for GATE when given, and fetches PATH from the API host.
session_curl() {
  local gate=${3:-}
  "$FL" --home "$H" new -- sh -c "echo \"\$https_proxy\" >'$TMP_ROOT/$1.url'; \
    while [ -n '$gate' ] && [ ! -e '$gate' ]; do sleep 0.1; done; \
    curl -sS -o '$TMP_ROOT/$1.body' -w '%{http_code}' 'https://api.github.com$2' >'$TMP_ROOT/$1.code' 2>'$TMP_ROOT/$1.err'; \
    touch '$TMP_ROOT/$1.done'; sleep 600" >/dev/null
}
session_curl one /need-token/one
session_curl two /need-token/two
both_refused() { [ "$(fake_requests /need-token/one)" = 1 ] && [ "$(fake_requests /need-token/two)" = 1 ]; }
wait_for 30 "both token-less requests to reach GitHub" both_refused
wait_for 10 "the login line in the log" grep -q 'needs credentials for api.github.com' "$TMP_ROOT/log"
pane() { "${TMUX_CMD[@]}" capture-pane -p -t main; }
# The box wraps the line: the code comes on the next one.
prompt_shown() {
  local p
  p=$(pane)
  grep -Eq 'Session s[23] needs GitHub: open https://github.com/login/device and enter' <<<"$p" && grep -q 'WDJB-MJHT' <<<"$p"
}
wait_for 10 "the login prompt on the attached terminal" prompt_shown
# The control-mode client gets the box painted into its current pane.
wait_for 10 "the login code in the control-mode client's pane" grep -Eq '^%output %1 .*WDJB-MJHT' "$TMP_ROOT/cc.out"
touch "$GHDIR/approved"
for s in one two; do
  wait_for 30 "session $s's curl" test -e "$TMP_ROOT/$s.done"
  [ "$(cat "$TMP_ROOT/$s.code")" = 200 ] || fail "session $s got $(cat "$TMP_ROOT/$s.code" "$TMP_ROOT/$s.err")"
  grep -q '"authorization": "Bearer gho_first"' "$TMP_ROOT/$s.body" || fail "session $s's retry: $(cat "$TMP_ROOT/$s.body")"
done
[ "$(fake_requests /need-token/one)" = 2 ] && [ "$(fake_requests /need-token/two)" = 2 ] || fail "not one retry each"
[ "$(fake_requests /login/device/code)" = 1 ] || fail "$(fake_requests /login/device/code) device-code requests"
[ "$(grep -c 'needs credentials for api.github.com; login code WDJB-MJHT at https://github.com/login/device (standard permissions)' "$TMP_ROOT/log")" = 1 ] ||
  fail "not one login line: $(cat "$TMP_ROOT/log")"
grep -Eq 'github: session s[23] needs credentials' "$TMP_ROOT/log" || fail "the login line names no asking session"
grep -q 'github: logged in as octocat' "$TMP_ROOT/log" || fail "no logged-in line"
wait_for 10 "the prompt to go" sh -c "! tmux -L $T capture-pane -p -t main | grep -q 'needs GitHub'"
"$FL" --home "$H" github status | grep -q '^logged in as octocat ' || fail "status: $("$FL" --home "$H" github status)"
# An empty line detaches the client.
echo >&7
exec 7>&-
wait_for 10 "the control-mode client to leave" sh -c "! kill -0 $CCPID 2>/dev/null"
grep -q '^%exit detached' "$TMP_ROOT/cc.out" || fail "the control-mode client did not detach: $(tail -5 "$TMP_ROOT/cc.out")"

# A session started before the upgrade fetches after it, with the proxy URL
# it was given then.
session_curl three /need-token/three "$TMP_ROOT/go"
wait_for 10 "session three's proxy URL" test -s "$TMP_ROOT/three.url"
cp "$FL" "$TMP_ROOT/candidate"
"$FL" --home "$H" upgrade --exe "$TMP_ROOT/candidate" >"$TMP_ROOT/up.out" 2>"$TMP_ROOT/up.err" ||
  fail "upgrade: $(cat "$TMP_ROOT/up.err")"
grep -q "continuing from .* with 4 session(s)" "$TMP_ROOT/log" || fail "no continuing line: $(tail -20 "$TMP_ROOT/log")"
PORTS=$(grep -o 'github proxy on 127.0.0.1:[0-9]*' "$TMP_ROOT/log" | cut -d: -f2 | sort -u)
[ "$PORTS" = "$PORT" ] || fail "the proxy moved: $PORTS"
[ "$(grep -c 'github: proxying as octocat' "$TMP_ROOT/log")" = 1 ] || fail "the new daemon did not read the login"
case "$(cat "$TMP_ROOT/three.url")" in "http://s4:"*"@127.0.0.1:$PORT") ;; *) fail "session three's URL: $(cat "$TMP_ROOT/three.url")" ;; esac
touch "$TMP_ROOT/go"
wait_for 30 "session three's curl" test -e "$TMP_ROOT/three.done"
[ "$(cat "$TMP_ROOT/three.code")" = 200 ] || fail "after the upgrade: $(cat "$TMP_ROOT/three.code" "$TMP_ROOT/three.err")"
grep -q '"authorization": "Bearer gho_first"' "$TMP_ROOT/three.body" || fail "after the upgrade: $(cat "$TMP_ROOT/three.body")"

# A session that goes takes its password with it; the others keep theirs.
proxy_code() { curl -s -o /dev/null -w '%{http_code}' --cacert "$H/sandbox/etc/ferrowlight/ca-bundle.crt" -x "$1" https://api.github.com/need-token/four || true; }
[ "$(proxy_code "$(cat "$TMP_ROOT/two.url")")" = 200 ] || fail "session two's password after the upgrade"
"$FL" --home "$H" kill 4 >/dev/null
wait_for 10 "session 4 to go" sh -c "! '$FL' --home '$H' ls | grep -Eq '^4 '"
wait_for 10 "session 4's password to be refused" sh -c "curl -s -o /dev/null -w '%{http_connect}' -x '$(cat "$TMP_ROOT/three.url")' https://api.github.com/ | grep -qx 407"
[ "$(proxy_code "$(cat "$TMP_ROOT/two.url")")" = 200 ] || fail "session two lost its password"

kill -TERM "$DPID"
wait "$DPID" || true
[ ! -e "$H/sock" ] || fail "the daemon left its socket behind"
echo PASS
