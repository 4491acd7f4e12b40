# `ferrowlight cc --all`: two daemons with identities and state directories
# of their own, one client HOME enrolled into both; the merged stream lists
# the windows of both apart, keys reach the right machine's session, and a
# daemon that goes away is announced while the other keeps working.
source "$(dirname "$0")/lib.bash"
PY=/usr/bin/python3
CH=$TMP_ROOT/client
mkdir -p "$CH/.ssh"
ssh-keygen -q -t ed25519 -N '' -C me@laptop -f "$CH/.ssh/id_ed25519" </dev/null


declare -A PIDS IDS
for m in alpha beta; do
  H=$TMP_ROOT/$m
  "$BUILD/ferrowlight" --home "$H" start >"$TMP_ROOT/$m.out" 2>"$TMP_ROOT/$m.err" &
  PIDS[$m]=$!
  cleanup_hooks+=("kill -TERM ${PIDS[$m]} 2>/dev/null; wait ${PIDS[$m]} 2>/dev/null")
done
for m in alpha beta; do
  H=$TMP_ROOT/$m
  wait_for 20 "the $m daemon's socket" accepts "$H/sock"
  # Both daemons run on this host, so enrolment would name both machines
  # alike: each gets a directory and Host name of its own here.
  "$BUILD/ferrowlight" --home "$H" enroll "$CH/.ssh/id_ed25519.pub" --id laptop --relay none --json >"$TMP_ROOT/$m.json" ||
    fail "enroll into $m"
  "$PY" - "$TMP_ROOT/$m.json" "$CH/.ssh/ferrowlight/$m" "$m" <<'PYEOF'
import json, os, re, sys
e = json.load(open(sys.argv[1]))
d, m = sys.argv[2], sys.argv[3]
os.makedirs(d, mode=0o700, exist_ok=True)
open(os.path.join(d, "cert.pub"), "w").write(e["certificate"].strip() + "\n")
open(os.path.join(d, "known_hosts"), "w").write(e["known_hosts"].strip() + "\n")
cfg = re.sub(r"^Host \S+", "Host %s.ferrowlight" % m, e["ssh_config"], flags=re.M)
cfg = re.sub(r"~/\.ssh/ferrowlight/[^/]+/", "~/.ssh/ferrowlight/%s/" % m, cfg)
open(os.path.join(d, "config"), "w").write(cfg)
PYEOF
  IDS[$m]=$("$BUILD/ferrowlight" --home "$H" new -- cat) || fail "new session on $m"
done
A=${IDS[alpha]}
B=$((10000 + ${IDS[beta]}))
# A machine listed first whose HostName is no endpoint id: reported, and
# the others take the indexes from 0.
mkdir -p "$CH/.ssh/ferrowlight/0gone"
printf 'Host 0gone.ferrowlight\n  HostName %s\n  CertificateFile ~/.ssh/ferrowlight/alpha/cert.pub\n' \
  "$(printf 'z%.0s' {1..64})" >"$CH/.ssh/ferrowlight/0gone/config"

# One-shot: the windows of both machines, beta's offset by the stride.
out=$(printf 'list-windows -F "#{window_id}"\n\n' | HOME=$CH timeout 60 "$BUILD/ferrowlight" cc --all 2>"$TMP_ROOT/cc1.err") ||
  fail "cc --all failed with status $?: $(cat "$TMP_ROOT/cc1.err")"
"$PY" - "$out" "$A" "$B" <<'PYEOF' || fail "unexpected merged stream: $(printf '%s' "$out" | cat -v)"
import re, sys
out, a, b = sys.argv[1], sys.argv[2], sys.argv[3]
assert re.match(r"\x1bP1000p%begin (\d+) 1 0\n%end \1 1 0\n%session-changed \$0 ferrowlight\n", out), "greeting"
m = re.search(r"%begin (\d+) 2 1\n(.*?)%end \1 2 1\n", out, re.S)
assert m, "no block 2"
assert m.group(2).split("\n")[:-1] == ["@" + a, "@" + b], m.group(2)
assert out.endswith("\x1b\\") and "%exit" not in out, "ending"
PYEOF
grep -q '^ferrowlight: 0gone.ferrowlight: 0gone.ferrowlight: bad endpoint id: ' "$TMP_ROOT/cc1.err" ||
  fail "no line for the machine that is no endpoint: $(cat "$TMP_ROOT/cc1.err")"

# `--host` with no such machine.
set +e
HOME=$CH "$BUILD/ferrowlight" cc --all --host nosuch </dev/null >"$TMP_ROOT/nosuch.out" 2>"$TMP_ROOT/nosuch.err"
status=$?
set -e
[ "$status" = 1 ] || fail "--host nosuch ended with $status"
grep -qF 'no enrolled machines under ~/.ssh/ferrowlight (run `ferrowlight enroll` on a machine and follow its scp command)' \
  "$TMP_ROOT/nosuch.err" || fail "--host nosuch said: $(cat "$TMP_ROOT/nosuch.err")"

# On a terminal: raw mode while it runs (no echo; Enter sends CR, which ends
# a line), and the terminal's own settings back afterwards. The output goes
# through cat -v, as the greeting opens a DCS that a terminal would swallow.
T="ccm$$"
cleanup_hooks+=('tmux -L "$T" -f /dev/null kill-server 2>/dev/null')
tmux -L "$T" -f /dev/null new-session -d -x 120 -y 30 \
  "HOME=$CH $BUILD/ferrowlight cc --all --host alpha | cat -v; stty -a >$TMP_ROOT/stty.after; sleep 60"
pane_has() { local screen; screen=$(tmux -L "$T" capture-pane -p); grep -q "$1" <<<"$screen"; }
wait_for 30 "the merged greeting on the terminal" pane_has 'session-changed \$0 ferrowlight'
tmux -L "$T" send-keys 'list-windows -F "#{window_id}"' Enter
wait_for 20 "the answer on the terminal" pane_has "^@$A\$"
! pane_has 'list-windows' || fail "the terminal echoed what was typed: $(tmux -L "$T" capture-pane -p)"
tmux -L "$T" send-keys Enter
wait_for 20 "the merged client on the terminal to end" test -s "$TMP_ROOT/stty.after"
grep -qE '(^| )icanon( |$)' "$TMP_ROOT/stty.after" && grep -qE '(^| )echo( |$)' "$TMP_ROOT/stty.after" ||
  fail "the terminal was left raw: $(cat "$TMP_ROOT/stty.after")"
tmux -L "$T" kill-server

# A long-lived merged client on a FIFO.
mkfifo "$TMP_ROOT/in"
HOME=$CH "$BUILD/ferrowlight" cc --all --host alpha --host beta.ferrowlight <"$TMP_ROOT/in" >"$TMP_ROOT/cc.out" 2>"$TMP_ROOT/cc.err" &
CC=$!
cleanup_hooks+=("kill -TERM $CC 2>/dev/null; wait $CC 2>/dev/null")
exec 3>"$TMP_ROOT/in"
wait_for 30 "the merged greeting" grep -q '%session-changed \$0 ferrowlight' "$TMP_ROOT/cc.out"
say() { printf '%s\n' "$1" >&3; }
say "send-keys -t %$A 'typed into alpha' Enter"
say "send-keys -t %$B 'typed into beta' Enter"
# Each daemon's own control mode shows what its session got.
capture() { printf 'capture-pane -p -t %%%s\n\n' "$2" | "$BUILD/ferrowlight" --home "$TMP_ROOT/$1" cc 2>/dev/null; }
shows() { local out; out=$(capture "$1" "$2"); [[ $out == *"$3"* ]]; }
wait_for 20 "the keys in alpha's session" shows alpha "$A" 'typed into alpha'
wait_for 20 "the keys in beta's session" shows beta "${IDS[beta]}" 'typed into beta'
! shows alpha "$A" 'typed into beta' || fail "beta's keys reached alpha"
! shows beta "${IDS[beta]}" 'typed into alpha' || fail "alpha's keys reached beta"

# Beta goes away: announced, and alpha keeps answering.
kill -TERM "${PIDS[beta]}"
wait "${PIDS[beta]}" || true
wait_for 30 "the disconnection message" grep -q '%message beta.ferrowlight: disconnected' "$TMP_ROOT/cc.out"
say 'display-message -p -t %'"$A"' "alpha still #{pane_id}"'
wait_for 20 "alpha's answer after beta left" grep -q "^alpha still %$A\$" "$TMP_ROOT/cc.out"
say ''
exec 3>&-
wait_for 20 "the merged client to end" sh -c "! kill -0 $CC 2>/dev/null"
wait "$CC" || fail "cc --all ended with a failure: $(cat "$TMP_ROOT/cc.err")"
tail -c 2 "$TMP_ROOT/cc.out" | od -c | grep -q '033   \\' || fail "no terminator at the end: $(tail -c 20 "$TMP_ROOT/cc.out" | od -c)"

kill -TERM "${PIDS[alpha]}"
wait "${PIDS[alpha]}" || true
[ ! -e "$TMP_ROOT/alpha/sock" ] || fail "the alpha daemon left its socket behind"
