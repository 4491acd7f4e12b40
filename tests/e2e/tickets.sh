# `ticket` and `rotate-key` against a running daemon, with the tests' own
# QUIC dialler as the browser: a ticket exchanged for a credential, the
# credential and a passkey certificate used to log in, a ticket refused after
# its lifetime, and everything the old key made refused after a rotation.
source "$(dirname "$0")/lib.bash"
# Log lines without colour codes, so they can be matched.
export NO_COLOR=1
PY=/usr/bin/python3
FL="$BUILD/ferrowlight"
PROBE="$BUILD/fl-probe"
H=$TMP_ROOT/home
T=$TMP_ROOT/t
mkdir -p "$T"

PID=
start_daemon() {
  "$FL" --home "$H" start >"$T/banner.$1" 2>"$T/log.$1" &
  PID=$!
  cleanup_hooks+=("kill -TERM $PID 2>/dev/null; wait $PID 2>/dev/null")
  wait_for 20 "the daemon's socket" accepts "$H/sock"
}
stop_daemon() { kill -TERM "$PID"; wait "$PID" || true; }
# probe OUTFILE ARGS...: the dialler's output in OUTFILE, its status echoed.
probe() { local out=$1; shift; local s=0; "$PROBE" "$@" >"$out" 2>&1 || s=$?; echo "$s"; }

start_daemon 1
"$FL" --home "$H" ticket --ttl 5s >"$T/short"
short_minted=$SECONDS

# The link's shapes.
link=$("$FL" --home "$H" ticket --ttl 1m --url 'http://web.test/##' --ai-proxy 'http://a:1/x~y_z.w-v')
[[ $link =~ ^http://web\.test/#t=ferrowlight[a-z2-7]+\&ai=http%3A%2F%2Fa%3A1%2Fx~y_z\.w-v$ ]] || fail "link: $link"
plain=$("$FL" --home "$H" ticket --url http://web.test)
[[ $plain =~ ^http://web\.test#t=ferrowlight[a-z2-7]+$ ]] || fail "link without a trailing slash: $plain"
default=$("$FL" --home "$H" ticket)
[[ $default =~ ^http://127\.0\.0\.1:8080/#t=ferrowlight[a-z2-7]+$ ]] || fail "default link: $default"
if "$FL" --home "$H" ticket --ttl 10x >/dev/null 2>"$T/err"; then fail "a bad --ttl was taken"; fi
[ "$(wc -l <"$T/err")" = 1 ] && grep -q '^Error: ' "$T/err" || fail "bad --ttl said: $(cat "$T/err")"

# Exchanged for a credential that lasts 7 days; the credential and a
# once-only hello both admit.
echo "$default" >"$T/t1"
[ "$(probe "$T/o" hello "$T/t1" ticket "$T/t1")" = 0 ] || fail "ticket exchange: $(cat "$T/o")"
read -r word role expiry <"$T/o"
[ "$word $role" = "ok ReadWrite" ] || fail "ticket exchange said: $(cat "$T/o")"
now=$(date +%s)
[ $((expiry - now)) -ge 604790 ] && [ $((expiry - now)) -le 604800 ] || fail "credential expiry $expiry (now $now)"
sed -n 's/^credential //p' "$T/o" >"$T/cred"
[ -s "$T/cred" ] || fail "no credential came back: $(cat "$T/o")"
[ "$(probe "$T/o" hello "$T/t1" credential "$T/cred")" = 0 ] || fail "credential hello: $(cat "$T/o")"
[ "$(head -1 "$T/o")" = "ok ReadWrite $expiry" ] || fail "credential hello said: $(cat "$T/o")"
[ "$(probe "$T/o" hello "$T/t1" once "$T/t1")" = 0 ] || fail "once hello: $(cat "$T/o")"
[ "$(cat "$T/o")" = "ok ReadWrite 0" ] || fail "once hello said: $(cat "$T/o")"

# A read-only ticket gives a read-only credential, and that a read-only
# passkey certificate.
"$FL" --home "$H" ticket --read-only >"$T/ro"
[ "$(probe "$T/o" hello "$T/t1" ticket "$T/ro")" = 0 ] && grep -q '^ok ReadOnly ' "$T/o" || fail "read-only: $(cat "$T/o")"
sed -n 's/^credential //p' "$T/o" >"$T/cred-ro"

# Passkeys: certified over a credential's connection, then a login with an
# assertion signed by the key.
openssl genpkey -algorithm ed25519 -out "$T/key.pem" 2>/dev/null
[ "$(probe "$T/o" register "$T/t1" "$T/cred" "$T/key.pem")" = 0 ] || fail "passkey registration: $(cat "$T/o")"
sed -n 's/^cert \([0-9a-f]*\) .*/\1/p' "$T/o" >"$T/cert"
[ -s "$T/cert" ] || fail "no certificate: $(cat "$T/o")"
[ "$(probe "$T/o" hello "$T/t1" passkey "$T/cert" "$T/key.pem")" = 0 ] || fail "passkey login: $(cat "$T/o")"
grep -q '^ok ReadWrite ' "$T/o" && grep -q '^credential ' "$T/o" || fail "passkey login said: $(cat "$T/o")"
[ "$(probe "$T/o" register "$T/t1" "$T/cred-ro" "$T/key.pem")" = 0 ] || fail "read-only registration: $(cat "$T/o")"
sed -n 's/^cert \([0-9a-f]*\) .*/\1/p' "$T/o" >"$T/cert-ro"
[ "$(probe "$T/o" hello "$T/t1" passkey "$T/cert-ro" "$T/key.pem")" = 0 ] && grep -q '^ok ReadOnly ' "$T/o" ||
  fail "read-only passkey login: $(cat "$T/o")"
# Another key with that certificate is refused.
openssl genpkey -algorithm ed25519 -out "$T/other.pem" 2>/dev/null
[ "$(probe "$T/o" hello "$T/t1" passkey "$T/cert" "$T/other.pem")" = 3 ] || fail "other key: $(cat "$T/o")"
[ "$(cat "$T/o")" = "rejected: passkey rejected: passkey certificate is for a different key" ] ||
  fail "other key said: $(cat "$T/o")"

# A ticket past its lifetime is refused.
while [ $((SECONDS - short_minted)) -lt 7 ]; do sleep 0.2; done
[ "$(probe "$T/o" hello "$T/t1" ticket "$T/short")" = 3 ] || fail "expired ticket: $(cat "$T/o")"
[ "$(cat "$T/o")" = 'rejected: ticket expired; mint a new one with `ferrowlight ticket`' ] ||
  fail "expired ticket said: $(cat "$T/o")"

# rotate-key: only the exact word rotates; the answer is trimmed.
cp "$H/identity.key" "$T/key.before"
for answer in 'Rotate' 'yes' ''; do
  if printf '%s\n' "$answer" | "$FL" --home "$H" rotate-key >"$T/out" 2>"$T/err"; then fail "'$answer' rotated"; fi
  # The prompt has no line end of its own, so the error follows it.
  [ "$(tail -1 "$T/err")" = "Type 'rotate' to continue: Error: aborted" ] || fail "'$answer' said: $(cat "$T/err")"
  cmp -s "$H/identity.key" "$T/key.before" || fail "'$answer' changed the key"
done
if "$FL" --home "$H" rotate-key </dev/null >"$T/out" 2>"$T/err"; then fail "end of input rotated"; fi
old_id=$(grep -o 'endpoint id [0-9a-f]*' "$T/log.1" | head -1 | cut -d' ' -f3)
printf 'rotate \r\n' | "$FL" --home "$H" rotate-key >"$T/out" 2>"$T/err" || fail "rotate-key failed: $(cat "$T/err")"
printf 'This replaces the identity of this machine (%s).\nEvery SSH certificate, browser credential, ticket and saved link stops working; clients re-enroll.\nType '"'"'rotate'"'"' to continue: ' "$old_id" |
  cmp -s - "$T/err" || fail "the prompt was: $(cat "$T/err")"
mapfile -t lines <"$T/out"
[[ ${lines[0]} =~ ^new\ endpoint\ id:\ [0-9a-f]{64}$ ]] || fail "line 1: ${lines[0]}"
[ "${lines[1]}" = "old endpoint id: $old_id (no longer valid)" ] || fail "line 2: ${lines[1]}"
[ "${lines[2]}" = 'the running daemon still uses the old key: restart it (`ferrowlight start`), then `ferrowlight enroll` / `ferrowlight ticket` for each client' ] ||
  fail "line 3: ${lines[2]}"
[ ${#lines[@]} = 3 ] || fail "more than three lines: $(cat "$T/out")"
cmp -s "$H/identity.key.old" "$T/key.before" || fail "identity.key.old is not the old key"
[ "$(stat -c %a "$H/identity.key.old")" = 600 ] || fail "identity.key.old mode $(stat -c %a "$H/identity.key.old")"
[ "$(stat -c %a "$H/identity.key")" = 600 ] || fail "identity.key mode $(stat -c %a "$H/identity.key")"
new_id=${lines[0]#new endpoint id: }

# The running daemon keeps the old key until it is restarted.
[ "$(probe "$T/o" hello "$T/t1" credential "$T/cred")" = 0 ] || fail "old daemon refused the credential: $(cat "$T/o")"
stop_daemon
start_daemon 2
grep -q "endpoint id $new_id" "$T/log.2" || fail "the restarted daemon is not $new_id: $(cat "$T/log.2")"
"$FL" --home "$H" ticket >"$T/t2"
# At the new address everything the old key made is refused.
while read -r kind file want; do
  [ "$(probe "$T/o" hello "$T/t2" "$kind" "$T/$file" "$T/key.pem")" = 3 ] || fail "$kind after rotation: $(cat "$T/o")"
  [ "$(cat "$T/o")" = "rejected: $want" ] || fail "$kind after rotation said: $(cat "$T/o")"
done <<'EOF'
ticket t1 token not issued by this machine
once t1 token not issued by this machine
credential cred credential rejected: token not issued by this machine
passkey cert passkey rejected: token not issued by this machine
EOF
[ "$(probe "$T/o" hello "$T/t2" ticket "$T/t2")" = 0 ] || fail "new ticket: $(cat "$T/o")"
stop_daemon

# Without a daemon: no prompt with --yes, and the other advice; a launcher
# program names itself in it.
"$FL" --home "$H" rotate-key --yes >"$T/out" 2>"$T/err" || fail "rotate-key --yes: $(cat "$T/err")"
[ ! -s "$T/err" ] || fail "--yes wrote to standard error: $(cat "$T/err")"
[ "$(sed -n 3p "$T/out")" = 'start the daemon and re-enroll clients with `ferrowlight enroll` / `ferrowlight ticket`' ] ||
  fail "advice without a daemon: $(cat "$T/out")"
"$BUILD/dunecell" --home "$TMP_ROOT/dune" rotate-key --yes >"$T/out" 2>"$T/err" || fail "dunecell rotate-key: $(cat "$T/err")"
[ "$(sed -n 3p "$T/out")" = 'start the daemon and re-enroll clients with `dunecell enroll` / `dunecell ticket`' ] ||
  fail "dunecell's advice: $(cat "$T/out")"
echo "tickets: ok"
