# An upgrade while the GitHub policy file no longer loads: the daemon had a
# good policy in memory and must not lose a session over the file. Made
# invalid, or removed, the upgrade is refused at once with the reason, and
# the daemon, its process id and its sessions stay. A successor that finds
# the file broken after all goes back, and the previous executable keeps the
# sessions with GitHub access refusing, saying so.
source "$(dirname "$0")/lib.bash"
export NO_COLOR=1
FL="$BUILD/ferrowlight"
POL=$FERROWLIGHT_SOURCE_DIR/tests/github/policies
H="$TMP_ROOT/home"
mkdir -p "$H"
cp "$POL/forbid-repos-get.cedar" "$TMP_ROOT/policy.cedar"

"$FL" --home "$H" start --github-policy "$TMP_ROOT/policy.cedar" >"$TMP_ROOT/out" 2>"$TMP_ROOT/err" &
DPID=$!
cleanup_hooks+=('kill -TERM $DPID 2>/dev/null; wait $DPID 2>/dev/null')
wait_for 30 "the daemon to answer" "$FL" --home "$H" ls
for n in 1 2 3; do "$FL" --home "$H" new -- sleep 600 >/dev/null; done
# The sessions' children (the policy's worker is a child too).
children() { pgrep -P "$DPID" -x sleep | sort; }
CHILDREN=$(children)
[ "$(echo "$CHILDREN" | wc -l)" = 3 ] || fail "expected three session children, got: $CHILDREN"
EXE=$(readlink "/proc/$DPID/exe")
cp "$FL" "$TMP_ROOT/candidate"

kept() {
  kill -0 "$DPID" || fail "$1: the daemon is gone: $(tail -5 "$TMP_ROOT/err")"
  [ "$(readlink "/proc/$DPID/exe")" = "$EXE" ] || fail "$1: the daemon runs $(readlink "/proc/$DPID/exe")"
  [ "$(children)" = "$CHILDREN" ] || fail "$1: children changed: $(children)"
  [ "$("$FL" --home "$H" ls | grep -c running)" = 3 ] || fail "$1: sessions: $("$FL" --home "$H" ls)"
}

# case|how the file is broken|what the refusal says
while IFS='|' read -r what how reason; do
  cp "$POL/forbid-repos-get.cedar" "$TMP_ROOT/policy.cedar"
  eval "$how"
  start=$SECONDS
  set +e
  timeout 30 "$FL" --home "$H" upgrade --exe "$TMP_ROOT/candidate" >"$TMP_ROOT/up.out" 2>"$TMP_ROOT/up.err"
  status=$?
  set -e
  [ "$status" != 0 ] || fail "$what: the upgrade went ahead: $(cat "$TMP_ROOT/up.out")"
  [ $((SECONDS - start)) -le 5 ] || fail "$what: the client took $((SECONDS - start)) s"
  grep -q "$reason" "$TMP_ROOT/up.err" || fail "$what: the client said: $(cat "$TMP_ROOT/up.err")"
  kept "$what"
done <<EOF
invalid|cp "$POL/invalid.cedar" "$TMP_ROOT/policy.cedar"|policy does not validate against the GitHub schema
removed|rm "$TMP_ROOT/policy.cedar"|reading the GitHub policy $TMP_ROOT/policy.cedar
EOF
grep -q "upgrading from" "$TMP_ROOT/err" && fail "a refused upgrade froze the sessions"

# A successor that finds the policy broken when it starts (its candidate
# breaks it first) goes back to this executable, which keeps every session.
cp "$POL/forbid-repos-get.cedar" "$TMP_ROOT/policy.cedar"
cat >"$TMP_ROOT/breaking" <<EOF
#!/bin/sh
case "\$1" in
  --version|--handoff-format) exec "$FL" "\$@" ;;
esac
cp "$POL/invalid.cedar" "$TMP_ROOT/policy.cedar"
exec "$FL" "\$@"
EOF
chmod +x "$TMP_ROOT/breaking"
timeout 90 "$FL" --home "$H" upgrade --exe "$TMP_ROOT/breaking" >"$TMP_ROOT/up.out" 2>"$TMP_ROOT/up.err" || true
wait_for 20 "the going-back line" grep -q "WARN .*cannot continue: loading the GitHub policy $TMP_ROOT/policy.cedar" "$TMP_ROOT/err"
wait_for 20 "the previous executable back" sh -c "[ \"\$(readlink /proc/$DPID/exe)\" = '$EXE' ]"
wait_for 20 "the daemon after going back" "$FL" --home "$H" ls
wait_for 5 "the refusing GitHub access" grep -q "WARN .*GitHub access refuses every request: loading the GitHub policy $TMP_ROOT/policy.cedar" "$TMP_ROOT/err"
kept "going back"

kill -TERM "$DPID"
wait "$DPID" || true
[ ! -e "$H/sock" ] || fail "the socket is left behind"
echo ok
