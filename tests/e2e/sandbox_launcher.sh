# `dunecell sandbox-init` on a busybox root, as root (both modes) and as an
# ordinary user made for the test: the payload's view, the mounts, exit
# status and signals, the PID report, and bad input refused before any
# namespace exists.
source "$(dirname "$0")/lib.bash"
SRC=${FERROWLIGHT_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
MAKE_ROOTFS=$SRC/tests/fixtures/make-busybox-rootfs.sh
[ -x /bin/busybox ] || fail "busybox-static is not installed (scripts/setup installs it)"

# One copy of the executable that every runner can reach.
chmod 711 "$TMP_ROOT"
mkdir -m 755 "$TMP_ROOT/bin"
cp "$BUILD/dunecell" "$TMP_ROOT/bin/dunecell"
EXE=$TMP_ROOT/bin/dunecell
MARKER=$TMP_ROOT/host-marker
touch "$MARKER"
PY=/usr/bin/python3

USAGE='Usage: sandbox --rootfs <dir> [--cd <dir>] [--persist <work_dir>] [--entrypoint <exe_path>] [--userxattr] [--no-userns] [--notify-fd <fd>] [--hostname <name>] [--uid <n>] [--gid <n>] [--tmpfs-size <size>] [--verbose] [--help] <cmd>'

# RUN: how the current runner starts a command (set by each matrix).
RUN=()
as_runner() { "${RUN[@]}" "$@"; }

# launch <out> <err> <args...>: the launcher as the runner; sets RC.
launch() {
  local out=$1 err=$2; shift 2
  set +e
  as_runner env $MODE_ENV "$EXE" sandbox-init "$@" >"$out" 2>"$err"
  RC=$?
  set -e
}

expect_rc() { [ "$RC" = "$1" ] || fail "$LABEL: $2: status $RC, not $1; stderr: $(cat "$D/err" 2>/dev/null)"; }

# The main payload's own checks; it ends with 3 when all hold.
write_check_script() {
  cat >"$1" <<'EOF'
fails=0
bad() { echo "inside: $*" >&2; fails=$((fails + 1)); }
[ $$ = 2 ] || bad "the payload is PID $$, not 2"
[ "$(pwd)" = /workspace ] || bad "working directory is $(pwd)"
[ "$(hostname)" = sbx-test ] || bad "host name is $(hostname)"
[ "$(id -u):$(id -g)" = 0:0 ] || bad "ids are $(id -u):$(id -g)"
[ ! -e "$MARKER" ] || bad "the host's marker file is visible"
[ "$FORCE_SANDBOX_MODE" = unprivileged ] || bad "FORCE_SANDBOX_MODE is '$FORCE_SANDBOX_MODE'"
[ -z "${SUDO_UID+x}${SUDO_GID+x}" ] || bad "SUDO_UID or SUDO_GID reached the payload"
echo written >/workspace/rw-write || bad "cannot write through the rw bind"
[ -d /ws2 ] || bad "an inside path with several leading slashes did not land at /ws2"
[ "$(cat /ro/f)" = data ] || bad "cannot read the ro bind"
! touch /ro/new 2>/dev/null || bad "wrote through the ro bind"
! mount -o remount,rw /ro 2>/dev/null || bad "mount -o remount,rw of the ro bind worked"
! mount -o remount,bind,rw /ro 2>/dev/null || bad "mount -o remount,bind,rw of the ro bind worked"
! umount /ro 2>/dev/null || bad "the ro bind could be unmounted"
! umount /proc 2>/dev/null || bad "/proc could be unmounted"
! hostname other 2>/dev/null || bad "the host name could be changed"
[ -f /etc/f ] && [ "$(cat /etc/f)" = data ] || bad "the file mount is not a file with the host's content"
[ "$(cat /ov/f)" = data ] && echo ov >/ov/created || bad "cannot write into the ov mount"
[ "$(cat /rov/f)" = data ] || bad "cannot read the rov mount"
! touch /rov/new 2>/dev/null || bad "wrote into the rov mount"
echo persisted >/rootfs-write || bad "cannot write to the root"
grep -q '^overlay / overlay .*,userxattr' /proc/mounts || bad "the root overlay lacks userxattr"
grep -q '^sysfs /sys sysfs ro,' /proc/mounts || bad "/sys is not read-only"
awk '$2 ~ /^\/sys\// && $4 !~ /^ro/' /proc/mounts | grep -q . && bad "a mount under /sys is writable"
grep -q '^devpts /dev/pts devpts' /proc/mounts || bad "no devpts of its own"
echo x >/dev/null || bad "/dev/null does not work"
[ -d /proc/1 ] && [ -d /proc/2 ] || bad "no proc of the sandbox's PID namespace"
ignored=$(awk '/^SigIgn:/ {print $2}' /proc/self/status)
[ $((0x$ignored & 0x1000)) = 0 ] || bad "SIGPIPE is ignored in the payload"
[ "$fails" = 0 ] || exit 10
exit 3
EOF
}

matrix() {
  LABEL=$1 WHO=$2 MODE_ENV=$3
  if [ "$(id -u "$WHO")" = "$(id -u)" ]; then
    RUN=()
  else
    RUN=(setpriv --reuid="$(id -u "$WHO")" --regid="$(id -g "$WHO")" --clear-groups --)
  fi
  D=$TMP_ROOT/$LABEL
  mkdir -m 755 "$D"
  [ "$(id -u "$WHO")" = "$(id -u)" ] || chown "$WHO" "$D"
  as_runner "$MAKE_ROOTFS" "$D/root"
  as_runner mkdir "$D/persist" "$D/ws" "$D/ro" "$D/ov" "$D/rov"
  for d in ro ov rov; do as_runner sh -c "echo data >'$D/$d/f'"; done
  R=$D/root
  write_check_script "$D/check.sh"
  as_runner cp "$D/check.sh" "$R/check.sh"
  local mounts=(--mount "$D/ws:/workspace:rw" --mount "$D/ws:////ws2" --mount "$D/ro:/ro:ro"
    --mount "$D/ro/f:/etc/f:ro" --mount "$D/ov:/ov:ov" --mount "$D/rov:/rov:rov")

  # The main run: every view of the payload, the PID report, status 3.
  set +e
  as_runner env $MODE_ENV MARKER="$MARKER" SUDO_UID="$(as_runner id -u)" SUDO_GID="$(as_runner id -g)" \
    "$EXE" sandbox-init --rootfs "$R" --persist "$D/persist" --userxattr --hostname sbx-test \
    "${mounts[@]}" --cd /workspace --notify-fd 3 -- /bin/sh /check.sh 3>"$D/pid" 2>"$D/err"
  RC=$?
  set -e
  expect_rc 3 "main run"
  grep -qxE '[0-9]+' "$D/pid" || fail "$LABEL: the PID report is '$(cat "$D/pid")'"
  [ "$(cat "$D/ws/rw-write")" = written ] || fail "$LABEL: the rw bind's write is not on the host"
  [ ! -e "$D/ro/new" ] || fail "$LABEL: the ro bind was written"
  [ ! -e "$D/ov/created" ] || fail "$LABEL: the ov mount wrote into the host folder"
  compgen -G "$D/persist/upper/ov-*/created" >/dev/null || fail "$LABEL: the ov mount's write is not in the persist folder"
  [ "$(cat "$D/persist/upper/rootfs/rootfs-write")" = persisted ] ||
    fail "$LABEL: the persist folder's upper/rootfs lacks the payload's write"
  [ -d "$D/persist/work/rootfs" ] || fail "$LABEL: no work/rootfs beside upper/rootfs"
  [ ! -e "$R/rootfs-write" ] || fail "$LABEL: the root image was written"

  # A mount from a --beneath folder is left out, with a warning, when its
  # source is a link or is reached through one; the rest still runs. And
  # /dev/shm is the sandbox's own.
  as_runner mkdir -p "$D/bn/real" "$D/secret"
  as_runner sh -c "echo s >'$D/secret/s'; echo real >'$D/bn/real/f'; ln -s '$D/secret' '$D/bn/lnk'; ln -s '$D' '$D/bn/up'"
  local shm=fl-launcher-$$-$LABEL
  launch "$D/out" "$D/err" --rootfs "$R" --beneath "$D/bn" --mount "$D/bn/lnk:/a" \
    --beneath "$D/bn" --mount "$D/bn/up/secret:/c:ro" --beneath "$D/bn/" --mount "$D/bn/real:/b:ro" -- \
    /bin/sh -c '[ ! -e /a/s ] && [ ! -e /c/s ] && [ "$(cat /b/f)" = real ] && : >/dev/shm/'"$shm"' && [ -e /dev/shm/'"$shm"' ]'
  expect_rc 0 "mounts from a --beneath folder"
  grep -q "WARNING: $D/bn/lnk is not mounted at /a" "$D/err" || fail "$LABEL: no warning for the link: $(cat "$D/err")"
  grep -q "WARNING: $D/bn/up/secret is not mounted at /c" "$D/err" || fail "$LABEL: no warning for the path through a link: $(cat "$D/err")"
  [ ! -e "/dev/shm/$shm" ] || { rm -f "/dev/shm/$shm"; fail "$LABEL: the sandbox's /dev/shm is the host's"; }

  # The same persist folder again: the change is still there.
  launch "$D/out" "$D/err" --rootfs "$R" --persist "$D/persist" -- /bin/cat /rootfs-write
  expect_rc 0 "second run with the persist folder"
  [ "$(cat "$D/out")" = persisted ] || fail "$LABEL: the second run does not see the first one's write"

  # --library-fixup: the toolchain images' C++ libraries land in the root's
  # library folders (a link as the source is followed; the 32-bit folder is
  # made), in the sandbox's own layers; the command is found on PATH.
  local tc64=$D/tc64/gcc/x86_64-linux-gnu/lib64 tc32=$D/tc32/gcc/i686-linux-gnu/lib
  as_runner mkdir -p "$tc64" "$tc32" "$D/lib64"
  as_runner sh -c "echo cxx64 >'$tc64/libstdc++.so.6.0.30'; ln -s libstdc++.so.6.0.30 '$tc64/libstdc++.so.6'
    echo atomic64 >'$tc64/libatomic.so.1'; echo cxx32 >'$tc32/libstdc++.so.6'"
  launch "$D/out" "$D/err" --rootfs "$R" --mount "$D/tc64:/opt/za2-x86_64-linux-gnu:ov" \
    --mount "$D/tc32:/opt/i686-i686-linux-gnu:ov" --mount "$D/lib64:/lib/x86_64-linux-gnu:ov" --library-fixup -- \
    sh -c 'cat /lib/x86_64-linux-gnu/libstdc++.so.6 /lib/x86_64-linux-gnu/libatomic.so.1 /lib/i386-linux-gnu/libstdc++.so.6
      [ -L /lib/x86_64-linux-gnu/libstdc++.so.6 ] || echo copied'
  expect_rc 0 "--library-fixup"
  [ "$(cat "$D/out")" = "$(printf 'cxx64\natomic64\ncxx32\ncopied')" ] || fail "$LABEL: --library-fixup: $(cat "$D/out" "$D/err")"
  [ -z "$(ls -A "$D/lib64")" ] && [ ! -e "$R/lib" ] || fail "$LABEL: --library-fixup wrote outside the sandbox's layers"

  # Without a persist folder the changes go to a scratch tmpfs and vanish.
  launch "$D/out" "$D/err" --rootfs "$R" --userxattr -- /bin/sh -c 'echo x >/scratch && cat /scratch &&
    ! grep -q userxattr /proc/mounts'
  expect_rc 0 "run without persist folder (userxattr has no effect there)"
  [ "$(cat "$D/out")" = x ] || fail "$LABEL: no write to the scratch root"
  launch "$D/out" "$D/err" --rootfs "$R" -- /bin/sh -c '[ ! -e /scratch ]'
  expect_rc 0 "a scratch write survived its sandbox"
  [ ! -e "$R/scratch" ] || fail "$LABEL: the scratch write reached the root image"

  # The scratch tmpfs's size text may have 25 characters, not 26.
  launch "$D/out" "$D/err" --rootfs "$R" --tmpfs-size 000000000000000000000064M -- /bin/true
  expect_rc 0 "a tmpfs size of 25 characters"
  launch "$D/out" "$D/err" --rootfs "$R" --tmpfs-size 0000000000000000000000064M -- /bin/true
  expect_rc 1 "a tmpfs size of 26 characters"
  [[ $(cat "$D/err") =~ ^[a-z_]+\.cpp:[0-9]+,\ ABORTED\ \(7:\ Argument\ list\ too\ long\)!$ ]] ||
    fail "$LABEL: a tmpfs size of 26 characters printed: $(cat "$D/err")"

  # --die-with-parent: the launcher, and with it the sandbox, ends with its parent.
  rm -f "$D/pid"
  "${RUN[@]}" env $MODE_ENV sh -c '"$@" 3>"'"$D/pid"'" & wait' _ \
    "$EXE" sandbox-init --die-with-parent --rootfs "$R" --notify-fd 3 -- /bin/sleep 30 2>"$D/err" &
  local parent=$!
  wait_for 10 "$LABEL: the PID report with --die-with-parent" test -s "$D/pid"
  local orphan
  orphan=$(cat "$D/pid")
  kill -KILL "$parent"
  wait "$parent" 2>/dev/null || true
  wait_for 10 "$LABEL: the sandbox to end with the launcher's parent" test ! -e "/proc/$orphan"

  # Options after the command count unless "--" comes first; the entrypoint
  # runs with the command's words.
  launch "$D/out" "$D/err" --rootfs "$R" /bin/hostname --hostname late
  expect_rc 0 "option after the command"
  [ "$(cat "$D/out")" = late ] || fail "$LABEL: an option after the command was not taken: $(cat "$D/out")"
  launch "$D/out" "$D/err" --rootfs "$R" -- /bin/echo --hostname late
  [ "$(cat "$D/out")" = "--hostname late" ] || fail "$LABEL: words after -- were taken as options"
  launch "$D/out" "$D/err" --rootfs "$R" --entrypoint /bin/echo -- one two
  [ "$(cat "$D/out")" = "one two" ] || fail "$LABEL: --entrypoint: $(cat "$D/out")"

  # Exit status, death by a signal, a payload that cannot run.
  launch "$D/out" "$D/err" --rootfs "$R" -- /bin/sh -c 'exit 3'
  expect_rc 3 "payload exit 3"
  local how
  how=$(as_runner env $MODE_ENV "$PY" -c 'import subprocess,sys; print(subprocess.run(sys.argv[1:]).returncode)' \
    "$EXE" sandbox-init --rootfs "$R" -- /bin/sh -c 'kill -TERM $$')
  [ "$how" = -15 ] || fail "$LABEL: a payload killed by SIGTERM gave the launcher '$how', not death by SIGTERM"
  launch "$D/out" "$D/err" --rootfs "$R" -- /nonexistent
  expect_rc 1 "payload that cannot be executed"
  grep -qx 'ERROR: Failed to run /nonexistent: 2 (No such file or directory)' "$D/err" ||
    fail "$LABEL: exec failure message: $(cat "$D/err")"

  # SIGTERM to the launcher reaches the payload, whose own status comes back.
  # Meanwhile the launcher and the init have one thread each.
  rm -f "$D/ws/ready" "$D/pid"
  set +e
  "${RUN[@]}" env $MODE_ENV "$EXE" sandbox-init --rootfs "$R" --mount "$D/ws:/workspace" --notify-fd 3 -- \
    /bin/sh -c 'trap "exit 5" TERM; touch /workspace/ready; sleep 30 & wait' 3>"$D/pid" 2>"$D/err" &
  local launcher=$!
  set -e
  wait_for 10 "$LABEL: the payload to start" test -e "$D/ws/ready"
  local init
  init=$(cat "$D/pid")
  [ "$(awk '/^Threads:/ {print $2}' "/proc/$launcher/status")" = 1 ] || fail "$LABEL: the launcher has more than one thread"
  [ "$(awk '/^Threads:/ {print $2}' "/proc/$init/status")" = 1 ] || fail "$LABEL: the init has more than one thread"
  kill -TERM "$launcher"
  set +e
  wait "$launcher"
  RC=$?
  set -e
  expect_rc 5 "SIGTERM to the launcher"
  [ ! -e "/proc/$init" ] || fail "$LABEL: the init outlived the launcher"

  bad_input
}

# Bad input fails with the launcher's own text and status before any
# namespace or mount is made (checked with strace where it is installed).
bad_input() {
  local have_strace=false
  command -v strace >/dev/null && have_strace=true
  local mode_word=un
  [ "$LABEL" = root-privileged ] && mode_word=
  local -a cases=(
    "1|--rootfs is required!
$USAGE|-- /bin/true"
    "1|No <cmd> given!
$USAGE|"
    "1|No <cmd> given!
$USAGE|--rootfs $R"
    "0|ferrowlight-sandbox-init: unrecognized option '--bogus'
$USAGE|--rootfs $R --bogus -- /bin/true"
    "0|ferrowlight-sandbox-init: option '--rootfs' requires an argument
$USAGE|--rootfs"
    "0|$USAGE|--help"
    "1|ERROR: Inside path \"/../../escape\" must not contain \"..\"!|--rootfs $R --mount $D/ws:/../../escape:rw -- /bin/true"
    "1|ERROR: Failed to mount '$D/nope' to '$R/x': No such file or directory (errno 2)
  Please ensure that '$D/nope' exists and is accessible.|--rootfs $R --mount $D/nope:/x:ro -- /bin/true"
    "1|ERROR: --no-userns is refused: every sandbox runs in a user namespace of its own|--rootfs $R --no-userns -- /bin/true"
    "1|@ABORTED (2: No such file or directory)!|--rootfs $D/nope -- /bin/true"
    "1|@ABORTED (20: Not a directory)!|--rootfs $R/check.sh -- /bin/true"
    "1|@ABORTED (22: Invalid argument)!|--rootfs $R --mount /no-colon -- /bin/true"
    "1|verbose sandbox enabled (running in ${mode_word}privileged container mode)
Parsed --rootfs as \"$R\"
Parsed --mount as \"/a\" -> \"/b\" (\"\")
Parsed --mount as \"/c\" -> \"/d\" (\"ro\")
Parsed --mount as \"rel\" -> \"/e\" (\"\")
ERROR: Outside path \"rel\" must be absolute!  Ignoring...
Parsed --mount as \"/f\" -> \"/g\" (\"zz\")
ERROR: Unknown mount type in \"/f\" -> \"/g\" with type \"zz\"!  Ignoring...
Parsed --uid as \"12\"
Parsed --gid as \"0\"
Parsed --tmpfs-size as \"2G\"
Parsed --hostname as \"h\"
Parsed --cd as \"/w\"
Parsed --persist as \"/p\"
Parsed --entrypoint as \"/e\"
No <cmd> given!
$USAGE|--verbose --rootfs=$R/ --mo /a:/b --mount /c:/d:ro --mount rel:/e --mount /f:/g:zz --ui 12x --gid abc --tmpfs-size 2G --hostname h --cd /w --pers /p --entry /e"
    "1|verbose sandbox enabled (running in unprivileged container mode)
No <cmd> given!
$USAGE|--no-userns --verbose"
  )
  local c
  for c in "${cases[@]}"; do
    local want_rc=${c%%|*} rest=${c#*|}
    local want=${rest%|*} args=${rest##*|}
    local -a words=()
    [ -z "$args" ] || read -ra words <<<"$args"
    set +e
    if $have_strace; then
      as_runner env $MODE_ENV strace -f -qq -o "$D/trace" -e trace=clone,clone3,fork,vfork,unshare,mount \
        "$EXE" sandbox-init "${words[@]}" >/dev/null 2>"$D/err"
    else
      as_runner env $MODE_ENV "$EXE" sandbox-init "${words[@]}" >/dev/null 2>"$D/err"
    fi
    RC=$?
    set -e
    [ "$RC" = "$want_rc" ] || fail "$LABEL: sandbox-init $args: status $RC, not $want_rc: $(cat "$D/err")"
    if [ "${want:0:1}" = @ ]; then
      # A failed check names our source file and line, then the error.
      local pat=${want:1}
      pat=${pat//(/\\(} && pat=${pat//)/\\)}
      [[ $(cat "$D/err") =~ ^[a-z_]+\.cpp:[0-9]+,\ $pat$ ]] || fail "$LABEL: sandbox-init $args printed: $(cat "$D/err")"
    else
      [ "$(cat "$D/err")" = "$want" ] || fail "$LABEL: sandbox-init $args printed:
$(cat "$D/err")
instead of:
$want"
    fi
    if $have_strace && grep -qE '^[0-9]+ +(clone|clone3|fork|vfork|unshare|mount)\(' "$D/trace"; then
      fail "$LABEL: sandbox-init $args made a process, namespace or mount before failing: $(grep -E 'clone|unshare|mount' "$D/trace" | head -3)"
    fi
  done
  [ ! -e "$TMP_ROOT/escape" ] || fail "$LABEL: a target with .. was made outside the root"
  $have_strace || echo "note: strace is not installed; bad input was checked without tracing the system calls" >&2
}

if [ "$(id -u)" = 0 ]; then
  matrix root-privileged root ""
  matrix root-unprivileged root FORCE_SANDBOX_MODE=unprivileged
  TEST_USER=flsbx$$
  useradd -M -U -s /usr/sbin/nologin "$TEST_USER" || fail "useradd $TEST_USER failed"
  cleanup_hooks+=("userdel $TEST_USER")
  if ! setpriv --reuid="$(id -u "$TEST_USER")" --regid="$(id -g "$TEST_USER")" --clear-groups -- unshare -U true; then
    fail "this kernel refuses user namespaces to ordinary users (unshare -U as $TEST_USER)"
  fi
  matrix user "$TEST_USER" ""
else
  echo "SKIP: not root, so no test user can be made; running the matrix as $(id -un) only" >&2
  # The overlay driver leaves its work folders without permissions.
  cleanup_hooks+=("chmod -R u+rwx '$TMP_ROOT'")
  matrix user-only "$(id -un)" ""
fi
