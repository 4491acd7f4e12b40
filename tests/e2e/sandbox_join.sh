# Joining: `dunecell sandbox-join` into a sandbox made by `dunecell
# sandbox-init` on a busybox root, as root and as an ordinary user made for
# the test (namespaces, root, directory, status, signals, stops); then the
# join commands against a daemon whose sessions run on the host, in a
# private tmux server: the refusals, the empty list, answers to requests
# that are not pending, and `new --in` into a session without a sandbox.
source "$(dirname "$0")/lib.bash"
SRC=${FERROWLIGHT_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
MAKE_ROOTFS=$SRC/tests/fixtures/make-busybox-rootfs.sh
[ -x /bin/busybox ] || fail "busybox-static is not installed (scripts/setup installs it)"
PY=/usr/bin/python3

chmod 711 "$TMP_ROOT"
mkdir -m 755 "$TMP_ROOT/bin"
cp "$BUILD/dunecell" "$TMP_ROOT/bin/dunecell"
EXE=$TMP_ROOT/bin/dunecell

RUN=()
as_runner() { "${RUN[@]}" "$@"; }

# join <args...>: sandbox-join as the runner into $INIT; sets RC, OUT, ERR.
join() {
  set +e
  as_runner "$EXE" sandbox-join "$INIT" "$@" >"$D/out" 2>"$D/err"
  RC=$?
  set -e
  OUT=$(cat "$D/out")
  ERR=$(cat "$D/err")
}
expect() { [ "$RC" = "$1" ] || fail "$LABEL: $2: status $RC, not $1; stderr: $ERR"; }
proc_state() { awk '{print $3}' "/proc/$1/stat" 2>/dev/null; }

matrix() {
  LABEL=$1 WHO=$2
  if [ "$(id -u "$WHO")" = "$(id -u)" ]; then
    RUN=()
  else
    RUN=(setpriv --reuid="$(id -u "$WHO")" --regid="$(id -g "$WHO")" --clear-groups --)
  fi
  D=$TMP_ROOT/$LABEL
  mkdir -m 755 "$D"
  [ "$(id -u "$WHO")" = "$(id -u)" ] || chown "$WHO" "$D"
  as_runner "$MAKE_ROOTFS" "$D/root"
  as_runner mkdir "$D/ws"
  # A bare command name runs through /usr/bin/env, as in the real images.
  [ -e "$D/root/usr/bin/env" ] || as_runner ln -s /bin/busybox "$D/root/usr/bin/env"
  rm -f "$D/pid"
  "${RUN[@]}" "$EXE" sandbox-init --rootfs "$D/root" --hostname sbx-join --mount "$D/ws:/workspace:rw" \
    --cd /workspace --notify-fd 3 -- /bin/sh -c 'echo payload >/tmp/mark; exec sleep 600' 3>"$D/pid" 2>"$D/init.err" &
  local launcher=$!
  cleanup_hooks+=("kill -KILL $launcher 2>/dev/null")
  wait_for 10 "$LABEL: the sandbox init's PID" grep -qx '[0-9]*' "$D/pid"
  INIT=$(cat "$D/pid")

  # Inside: the init's namespaces (the user namespace included), its root
  # and host name, the given directory, the payload's files.
  join --cd /workspace -- /bin/sh -c 'for n in user mnt pid uts; do readlink /proc/self/ns/$n; done; hostname; pwd;
    cat /tmp/mark; id -u; echo $$'
  expect 0 "a plain join"
  local want
  want=$(for n in user mnt pid uts; do readlink "/proc/$INIT/ns/$n"; done)
  [ "$(echo "$OUT" | head -4)" = "$want" ] || fail "$LABEL: the joined command's namespaces:
$(echo "$OUT" | head -4)
are not the init's:
$want"
  [ "$(echo "$OUT" | sed -n 5,8p | tr '\n' ' ')" = "sbx-join /workspace payload 0 " ] ||
    fail "$LABEL: inside the sandbox the command saw: $(echo "$OUT" | sed -n 5,8p | tr '\n' ' ')"
  [ "$(echo "$OUT" | sed -n 9p)" -lt 100 ] || fail "$LABEL: PID $(echo "$OUT" | sed -n 9p) is not of the sandbox's namespace"

  # A bare name is looked up on the PATH given; the environment is ours.
  set +e
  as_runner env -i PATH=/bin FOO=bar "$EXE" sandbox-join "$INIT" -- sh -c 'echo "$FOO $(pwd)"' >"$D/out" 2>"$D/err"
  RC=$?
  set -e
  ERR=$(cat "$D/err")
  expect 0 "a bare command name"
  [ "$(cat "$D/out")" = "bar /" ] || fail "$LABEL: environment and default directory: $(cat "$D/out")"

  # Status, death by a signal, a command that cannot run.
  join -- /bin/sh -c 'exit 7'
  expect 7 "exit 7"
  local how
  how=$(as_runner "$PY" -c 'import subprocess,sys; print(subprocess.run(sys.argv[1:]).returncode)' \
    "$EXE" sandbox-join "$INIT" -- /bin/sh -c 'kill -KILL $$')
  [ "$how" = -9 ] || fail "$LABEL: a command killed by SIGKILL gave '$how', not death by SIGKILL"
  join -- /nonexistent
  expect 1 "a command that does not exist"
  [ "$(echo "$ERR" | head -1)" = "Error: execvp(/nonexistent)" ] && [[ $ERR == *"No such file or directory"* ]] ||
    fail "$LABEL: exec failure printed: $ERR"

  # SIGWINCH reaches the command; the join goes on waiting.
  "${RUN[@]}" "$EXE" sandbox-join "$INIT" -- /bin/sh -c \
    'trap "echo winch >/tmp/winch" WINCH; touch /tmp/ready; while [ ! -e /tmp/winch ]; do sleep 0.05; done; exit 4' \
    2>"$D/err" &
  local j=$!
  wait_for 10 "$LABEL: the joined command to start" test -e "/proc/$INIT/root/tmp/ready"
  kill -WINCH "$j"
  set +e
  wait "$j"
  RC=$?
  set -e
  ERR=$(cat "$D/err")
  expect 4 "SIGWINCH forwarded"

  # A command that stops stops the join; continuing the join continues it.
  "${RUN[@]}" "$EXE" sandbox-join "$INIT" -- /bin/sh -c 'kill -STOP $$; exit 6' 2>"$D/err" &
  j=$!
  wait_for 10 "$LABEL: the join to stop with its command" sh -c "[ \"\$(awk '{print \$3}' /proc/$j/stat)\" = T ]"
  kill -CONT "$j"
  set +e
  wait "$j"
  RC=$?
  set -e
  ERR=$(cat "$D/err")
  expect 6 "stop and continue"

  # Refusals, before anything is entered.
  local -a cases=(
    "1|Error: invalid sandbox init PID 0|0 -- /bin/true"
    "1|Error: opening /proc/2000000000|2000000000 -- /bin/true"
    "1|Error: sandbox join cwd must be absolute|$INIT --cd work -- /bin/true"
  )
  local c
  for c in "${cases[@]}"; do
    local want_rc=${c%%|*} rest=${c#*|}
    local want_err=${rest%|*} args=${rest##*|}
    local -a words
    read -ra words <<<"$args"
    set +e
    as_runner "$EXE" sandbox-join "${words[@]}" >/dev/null 2>"$D/err"
    RC=$?
    set -e
    ERR=$(cat "$D/err")
    expect "$want_rc" "sandbox-join $args"
    [ "$(echo "$ERR" | head -1)" = "$want_err" ] || fail "$LABEL: sandbox-join $args printed '$ERR', not '$want_err'"
  done

  kill -KILL "$launcher" 2>/dev/null || true
  wait "$launcher" 2>/dev/null || true
}

if [ "$(id -u)" = 0 ]; then
  matrix root root
  TEST_USER=fljoin$$
  useradd -M -U -s /usr/sbin/nologin "$TEST_USER" || fail "useradd $TEST_USER failed"
  cleanup_hooks+=("userdel $TEST_USER")
  matrix user "$TEST_USER"
else
  echo "SKIP: not root, so no test user can be made; running the sandbox-join matrix as $(id -un) only" >&2
  cleanup_hooks+=("chmod -R u+rwx '$TMP_ROOT'")
  matrix user-only "$(id -un)"
fi

# The join commands against a daemon whose sessions run on the host.
FL="$BUILD/ferrowlight"
H="$TMP_ROOT/home"
mkdir -p "$H"
T="join$$"
TM=(tmux -L "$T" -f /dev/null)
"$FL" --home "$H" start >/dev/null 2>"$TMP_ROOT/daemon.err" &
DAEMON=$!
cleanup_hooks+=('"${TM[@]}" kill-server 2>/dev/null' 'kill $DAEMON 2>/dev/null; wait $DAEMON 2>/dev/null')
wait_for 30 "the daemon to answer" "$FL" --home "$H" ls
[ "$("$FL" --home "$H" new -- /bin/sh)" = 1 ] || fail "the first session is not 1"
[ "$("$FL" --home "$H" new -- /bin/sh)" = 2 ] || fail "the second session is not 2"

# fl_fails <expected stderr> <args...>: the command fails with exactly that.
fl_fails() {
  local want=$1; shift
  set +e
  "$FL" --home "$H" "$@" </dev/null >"$TMP_ROOT/out" 2>"$TMP_ROOT/err"
  local rc=$?
  set -e
  [ "$rc" = 1 ] || fail "ferrowlight $*: status $rc, not 1"
  [ "$(cat "$TMP_ROOT/err")" = "$want" ] || fail "ferrowlight $*: printed '$(cat "$TMP_ROOT/err")', not '$want'"
}
fl_fails 'Error: `join` needs a terminal' join 2
[ "$("$FL" --home "$H" approvals)" = "no pending requests" ] || fail "approvals with nothing pending"
fl_fails "Error: approval 3 is not pending" approve 3
fl_fails "Error: approval 3 is not pending" deny 3
fl_fails "Error: session sandboxing is disabled" new --in 2 -- /bin/sh

# With a terminal, on the host: the refusal names the host's roads.
"${TM[@]}" new-session -d -s main -x 120 -y 30 "$FL --home $H join 2; sleep 600"
want='Error: `ferrowlight join` runs inside a sandboxed session; from the host use `ferrowlight new --in 2` or `ferrowlight run --in 2`'
pane_has() { "${TM[@]}" capture-pane -p -J -t main | grep -qxF -- "$1"; }
wait_for 10 "the host refusal of join in the pane" pane_has "$want"
