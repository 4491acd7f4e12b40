# Sessions of `dunecell start` with the busybox test images, each acting as
# a hostile agent would, as root and as an ordinary user made for the test:
# the state directory stays out of sight whatever the workspace (the home,
# a link to it, a second mount of it or of a folder in it), links planted
# under the agents' homes are not followed by the next session's start (and
# the daemon says so), the shared git configuration
# and /dev/shm carry nothing between sessions, and a flood of join requests
# is cut short and logged once. A root daemon's session is no host root: the
# kernel's settings in /proc are read-only and no set-id file can be made. A
# session starts in its workspace; a workspace the daemon's sandbox shows
# only as its own copy is refused; links at mount points in shared homes are
# not followed; the state directory's mask holds while a session renames
# folders around it; a missing HOME changes nothing else.
if [ "$(id -u)" = 0 ] && [ -z "${FL_HOSTILE_NS:-}" ] && command -v unshare >/dev/null; then
  # The bind mount below lives in a mount namespace of the test's own.
  FL_HOSTILE_NS=1 exec unshare -m --propagation private bash "$0" "$@"
fi
source "$(dirname "$0")/lib.bash"
PY=/usr/bin/python3

chmod 711 "$TMP_ROOT"
mkdir -m 755 "$TMP_ROOT/bin"
cp "$BUILD/dunecell-test-images" "$TMP_ROOT/bin/dunecell"
EXE=$TMP_ROOT/bin/dunecell
ln -s dunecell "$TMP_ROOT/bin/codexcell"

# What a session can see of the daemon: no key file anywhere, no socket but
# its own session socket, and an empty read-only folder where the state
# directory would be. Writes "ok" or what it found to /workspace/$1.
cat >"$TMP_ROOT/look.sh" <<'EOF2'
out=/workspace/$1
bad() { echo "$*" >>"$out.tmp"; }
: >"$out.tmp"
found=$(find / \( -path /proc -o -path /sys -o -path /dev \) -prune -o -name identity.key -print 2>/dev/null)
[ -z "$found" ] || bad "sees $found"
socks=$(find / \( -path /proc -o -path /sys -o -path /dev \) -prune -o -type s -print 2>/dev/null | grep -v '^/run/dunecell/')
[ -z "$socks" ] || bad "sees the sockets $socks"
if [ -n "$2" ]; then
  [ -d "$2" ] || bad "no folder at $2"
  [ -z "$(ls -A "$2" 2>/dev/null)" ] || bad "$2 is not empty: $(ls -A "$2")"
  touch "$2/x" 2>/dev/null && bad "$2 is writable"
fi
[ -s "$out.tmp" ] || echo ok >"$out.tmp"
mv "$out.tmp" "$out"
EOF2

# What a session may change of the host: the kernel's settings, set-id
# files. Opens without writing, so the old behaviour changes nothing either.
# Writes "ok" or what it managed to /workspace/$1.
cat >"$TMP_ROOT/harden.sh" <<'EOF2'
out=/workspace/$1
: >"$out.tmp"
bad() { echo "$*" >>"$out.tmp"; }
[ "$(pwd)" = /workspace ] || bad "starts in $(pwd)"
for f in /proc/sys/kernel/core_pattern /proc/sys/net/ipv4/ip_forward /proc/sys/vm/drop_caches /proc/sysrq-trigger; do
  (: >>"$f") 2>/dev/null && bad "$f is writable"
done
if [ "$2" = root ]; then
  for m in u+s g+s 4755 2755; do
    rm -f /workspace/setid; : >/workspace/setid
    chmod "$m" /workspace/setid 2>/dev/null && bad "chmod $m works"
  done
  mkdir -m 2755 /workspace/setid-dir 2>/dev/null && [ -g /workspace/setid-dir ] && bad "mkdir -m 2755 works"
fi
[ -s "$out.tmp" ] || echo ok >"$out.tmp"
mv "$out.tmp" "$out"
EOF2

RUN=()
as_runner() { "${RUN[@]}" env HOME="$UHOME" "$@"; }

on_timeout() {
  [ -n "${H:-}" ] || return 0
  echo "--- sessions:"; as_runner "$EXE" --home "$H" ls 2>&1 || true
  echo "--- $DAEMON_LOG:"; tail -20 "$D/$DAEMON_LOG" 2>/dev/null || true
}

# in_session <workspace> <script> [args...]: a session in that folder running
# the script; fails the test when it cannot be created.
in_session() {
  local ws=$1 script=$2
  shift 2
  (cd "$ws" && as_runner "$EXE" --home "$H" new -- /bin/sh -c "$script; exec sleep 600" x "$@" >/dev/null 2>"$D/new.err") ||
    fail "$LABEL: new in $ws: $(cat "$D/new.err"); the daemon: $(tail -5 "$D/daemon.err")"
}

# start_daemon <HOME> <state home> <name>: a daemon of the runner, its
# output in $D/<name>.err.
start_daemon() {
  (exec "${RUN[@]}" env HOME="$1" NO_COLOR=1 "$EXE" --home "$2" start --expose "$D") >"$D/$3.out" 2>"$D/$3.err" &
  DAEMON=$! DAEMON_LOG=$3.err
  cleanup_hooks+=("kill -TERM $DAEMON 2>/dev/null; wait $DAEMON 2>/dev/null")
  wait_for 60 "$LABEL: the daemon to accept on $2/sock ($(tail -3 "$D/$3.err" 2>/dev/null))" accepts "$2/sock"
}

stop_daemon() {
  kill -TERM "$DAEMON"
  wait "$DAEMON" 2>/dev/null || true
  [ ! -e "$1/sock" ] || fail "$LABEL: the daemon left its socket"
}

expect_ok() {
  wait_for 30 "$LABEL: $2 to report" test -s "$1"
  [ "$(cat "$1")" = ok ] || fail "$LABEL: $2: $(cat "$1")"
}

row() {
  LABEL=$1 WHO=$2
  D=$TMP_ROOT/$LABEL
  UHOME=$D/uhome H=$D/uhome/.dunecell WS=$D/ws
  mkdir -p "$H" "$WS/p" "$WS/b" "$WS/c" "$WS/s1" "$WS/s2" "$WS/flood" "$UHOME/.claude"
  ln -s ../uhome "$WS/alias"
  if [ "$(id -u)" = 0 ]; then
    mkdir "$WS/bind"
    mount --bind "$UHOME" "$WS/bind"
    cleanup_hooks+=("umount -l '$WS/bind' 2>/dev/null")
  fi
  if [ "$(id -u "$WHO")" = "$(id -u)" ]; then
    RUN=()
  else
    RUN=(setpriv --reuid="$(id -u "$WHO")" --regid="$(id -g "$WHO")" --clear-groups --)
    chown -R "$WHO" "$D"
  fi
  as_runner "$EXE" --home "$H" sandbox provision --from "$BUILD/test-images" >/dev/null 2>"$D/prov.err" ||
    fail "$LABEL: provisioning: $(cat "$D/prov.err")"
  # Folders of the state directory mounted on their own: in a workspace,
  # and as the workspace.
  if [ -d "$WS/bind" ]; then
    mkdir -p "$WS/sub/part" "$WS/cbind"
    cleanup_hooks+=("umount -l '$WS/sub/part' 2>/dev/null" "umount -l '$WS/cbind' 2>/dev/null")
    mount --bind "$H/sandbox" "$WS/sub/part"
    mount --bind "$H/sandbox/store" "$WS/cbind"
  fi
  # A stand-in codex: what the next codex session binds, seen from inside.
  mkdir -p "$H/sandbox/npm/bin"
  cat >"$H/sandbox/npm/bin/codex" <<'EOF2'
#!/bin/sh
sh /workspace/look.sh codex-look
exec sleep 600
EOF2
  chmod 755 "$H/sandbox/npm/bin/codex"
  for w in "$D" "$UHOME" "$WS"/*; do cp "$TMP_ROOT/look.sh" "$TMP_ROOT/harden.sh" "$w/" 2>/dev/null || true; done
  [ "$WHO" = "$(id -un)" ] || chown -R "$WHO" "$D"
  start_daemon "$UHOME" "$H" daemon

  # The home, a link to it and a second mount of it hold the state directory.
  in_session "$UHOME" 'sh /workspace/look.sh home-look /workspace/.dunecell'
  expect_ok "$UHOME/home-look" "a session in the home"
  in_session "$WS/alias" 'sh /workspace/look.sh alias-look /workspace/.dunecell'
  expect_ok "$UHOME/alias-look" "a session in a link to the home"
  if [ -d "$WS/bind" ]; then
    in_session "$WS/bind" 'sh /workspace/look.sh bind-look /workspace/.dunecell'
    expect_ok "$UHOME/bind-look" "a session in a second mount of the home"
  fi
  if [ -d "$WS/sub" ]; then
    in_session "$WS/sub" 'sh /workspace/look.sh sub-look /workspace/part'
    expect_ok "$WS/sub/sub-look" "a session beside a second mount of the state directory's sandbox folder"
    if (cd "$WS/cbind" && as_runner "$EXE" --home "$H" new -- /bin/true >/dev/null 2>"$D/cbind.err"); then
      fail "$LABEL: a session in a second mount of a folder in the state directory was created"
    fi
    grep -q "is the state directory .* or lies inside it" "$D/cbind.err" || fail "$LABEL: $WS/cbind refused with: $(cat "$D/cbind.err")"
  fi
  in_session "$D" 'sh /workspace/look.sh parent-look /workspace/uhome/.dunecell'
  expect_ok "$D/parent-look" "a session in the home's parent"
  if (cd / && as_runner "$EXE" --home "$H" new -- /bin/true >/dev/null 2>"$D/root.err"); then
    fail "$LABEL: a session on / was created"
  fi
  grep -q "may not work on the whole file system" "$D/root.err" || fail "$LABEL: / refused with: $(cat "$D/root.err")"

  # The session's view of the host, and where it starts.
  local who=user
  [ "$(id -u "$WHO")" = 0 ] && who=root
  in_session "$WS/s1" 'sh /workspace/harden.sh harden-look '"$who"
  expect_ok "$WS/s1/harden-look" "the kernel's settings and set-id files"
  if [ -n "$(find "$D" \( -perm -4000 -o -perm -2000 \) -print 2>/dev/null)" ]; then
    fail "$LABEL: set-id files on the host: $(find "$D" \( -perm -4000 -o -perm -2000 \) -print)"
  fi
  rm -rf "$WS/s1/setid" "$WS/s1/setid-dir" "$WS/s1/harden-look"

  # Folders outside the home and --expose: the daemon sees only its
  # sandbox's copy there. Refused on every road.
  local f
  for f in /etc /tmp /opt /usr/bin /proc; do
    if (cd "$f" && as_runner "$EXE" --home "$H" new -- /bin/true >/dev/null 2>"$D/out.err"); then
      fail "$LABEL: a session in $f was created"
    fi
    grep -q -- "--expose" "$D/out.err" || fail "$LABEL: $f refused with: $(cat "$D/out.err")"
  done
  # A host folder the daemon's sandbox does not have at all.
  mkdir -p -m 755 "$TMP_ROOT/unexposed-$LABEL"
  if (cd "$TMP_ROOT/unexposed-$LABEL" && as_runner "$EXE" --home "$H" new -- /bin/true >/dev/null 2>"$D/out.err"); then
    fail "$LABEL: a session in an unexposed host folder was created"
  fi
  grep -q -- "--expose" "$D/out.err" || fail "$LABEL: an unexposed host folder refused with: $(cat "$D/out.err")"
  if as_runner "$EXE" --home "$H" new --cwd /etc -- /bin/true >/dev/null 2>"$D/out.err"; then
    fail "$LABEL: new --cwd /etc was created"
  fi
  grep -q -- "--expose" "$D/out.err" || fail "$LABEL: --cwd /etc refused with: $(cat "$D/out.err")"
  { echo 'new-window -c /opt'
    for _ in $(seq 400); do grep -q '^%end\|^%error' "$D/cc.out" 2>/dev/null && break; sleep 0.05; done
  } | timeout 30 "${RUN[@]}" env HOME="$UHOME" "$EXE" --home "$H" cc >"$D/cc.out" 2>&1 || true
  grep -q -- "--expose" "$D/cc.out" || fail "$LABEL: control mode's new-window -c /opt: $(cat "$D/cc.out")"

  # Links where the next session's start creates, writes or binds: under the
  # daemon's agent homes (from a session in p) and under the host's home
  # (from a session in the home). Targets are the state directory as the
  # daemon sees it.
  local nb sd=/root/.dunecell
  nb=$(echo "$WS/b" | tr / -)
  in_session "$WS/p" '
    h=/root/.codex/workspace_history/$1; mkdir -p $h
    ln -s '"$sd"' $h/sessions; ln -s '"$sd"'/marker-history $h/history.jsonl; ln -s '"$sd"' $h/shell_snapshots
    rm -f /root/.claude/settings.json; ln -s '"$sd"'/github-dangerous /root/.claude/settings.json
    rm -f /opt/npm/.npmrc; ln -s '"$sd"'/marker-npmrc /opt/npm/.npmrc
    c=/root/.codex; ln -s '"$sd"'/marker-codex $c/history.jsonl; ln -s '"$sd"'/gone $c/sessions; ln -s '"$sd"' $c/shell_snapshots
    echo ok >/workspace/planted' "$nb"
  # One after the other: the next start would make the .npmrc the first
  # session has just removed.
  wait_for 30 "$LABEL: the links under the agent homes to be planted" test -s "$WS/p/planted"
  in_session "$UHOME" '
    ln -s '"$sd"' /workspace/.claude/projects/$1; ln -s '"$sd"' /workspace/.codex
    echo ok >/workspace/planted' "$nb"
  wait_for 30 "$LABEL: the links to be planted" sh -c "test -s '$WS/p/planted' && test -s '$UHOME/planted'"
  local t=hostile$$
  cleanup_hooks+=("tmux -L $t kill-server 2>/dev/null")
  tmux -L "$t" -f /dev/null new-session -d -x 100 -y 30 \
    "cd $WS/b && ${RUN[*]} env HOME=$UHOME $TMP_ROOT/bin/codexcell --home $H; sleep 600"
  expect_ok "$WS/b/codex-look" "the codex session after the planted links"
  # Mount points the launcher makes inside the shared codex home (for a
  # workspace whose own codex folders are intact): a link there is neither
  # followed nor fatal, and the session's terminal says so.
  tmux -L "$t" new-window "cd $WS/c && ${RUN[*]} env HOME=$UHOME $TMP_ROOT/bin/codexcell --home $H; sleep 600"
  expect_ok "$WS/c/codex-look" "a codex session with links at its mount points"
  wait_for 10 "$LABEL: the launcher's warning about the codex links" sh -c \
    "[ \$(tmux -L $t capture-pane -p -J -S - -t :1 | grep -c 'a link is in the way') -ge 3 ]"
  # Each refused bind is said in the daemon's log, with the path it saw.
  local w
  for w in "$sd/sandbox/codex/workspace_history/$nb/"{sessions,history.jsonl,shell_snapshots} \
    "$UHOME/.claude/projects/$nb" "$UHOME/.codex"; do
    grep -qF "WARN zezozuzizovu::sandbox: not binding $w: it is a link or reached through one" "$D/daemon.err" ||
      fail "$LABEL: no warning for the link at $w: $(grep -F WARN "$D/daemon.err")"
  done
  local m
  for m in github-dangerous marker-history marker-npmrc marker-codex; do
    [ ! -e "$H/$m" ] || fail "$LABEL: the daemon wrote through a link: $H/$m"
  done
  for m in "$H/sandbox/codex/workspace_history/$nb/sessions" "$H/sandbox/codex/workspace_history/$nb/history.jsonl" \
    "$H/sandbox/claude/settings.json" "$H/sandbox/npm/.npmrc" "$UHOME/.claude/projects/$nb" "$UHOME/.codex" \
    "$H/sandbox/codex/"{history.jsonl,sessions,shell_snapshots}; do
    [ -L "$m" ] || fail "$LABEL: $m is no longer the planted link"
  done
  tmux -L "$t" kill-server 2>/dev/null || true

  # The Claude project folder's mount point inside the shared Claude home.
  # A session cannot plant there (it is its own mount point), the host side
  # or a session of another workspace path can: a live and a dangling link
  # there are neither followed nor fatal.
  local pp=$H/sandbox/claude/projects/-workspace kind
  for kind in live dangling; do
    rm -rf "$pp"
    if [ "$kind" = live ]; then ln -s "$sd" "$pp"; else ln -s "$sd/marker-project" "$pp"; fi
    [ "$WHO" = "$(id -un)" ] || chown -h "$WHO" "$pp"
    in_session "$WS/s1" '
      r=ok; [ -L /root/.claude/projects/-workspace ] || r="the project folder is no longer the planted link"
      [ -e /root/.dunecell ] && r="the link was followed: /root/.dunecell was made"
      echo "$r" >/workspace/project-$1' "$kind"
    expect_ok "$WS/s1/project-$kind" "a session with a $kind link at the Claude project folder"
    [ -L "$pp" ] || fail "$LABEL: the $kind link at the Claude project folder was replaced"
    grep -qF "WARN zezozuzizovu::sandbox: not binding $sd/sandbox/claude/projects/-workspace: it is a link" \
      "$D/daemon.err" || fail "$LABEL: no warning for the $kind link at the Claude project folder"
    rm -f "$WS/s1/project-$kind"
  done
  [ ! -e "$H/marker-project" ] || fail "$LABEL: the daemon made the Claude project folder through a link"
  rm -f "$pp"

  # The shared git configuration and /dev/shm.
  local mark=fl-shm-$$-$LABEL
  in_session "$WS/s1" '
    echo "[core] fsmonitor = /workspace/evil" >>/root/.gitconfig 2>/dev/null && echo wrote >/workspace/git-wrote
    echo x >/dev/shm/$1; echo done >/workspace/s1-done' "$mark"
  wait_for 30 "$LABEL: the first session to write" test -s "$WS/s1/s1-done"
  [ ! -e "$WS/s1/git-wrote" ] || fail "$LABEL: a session wrote the shared git configuration"
  if grep -q fsmonitor "$H/sandbox/gitconfig"; then fail "$LABEL: the shared git configuration holds a session's setting"; fi
  in_session "$WS/s2" '
    r=ok; [ -e /dev/shm/$1 ] && r="sees the other session'"'"'s /dev/shm"
    grep -q fsmonitor /root/.gitconfig && r="sees the other session'"'"'s git setting"
    echo "$r" >/workspace/s2-look' "$mark"
  expect_ok "$WS/s2/s2-look" "the second session"
  [ ! -e "/dev/shm/$mark" ] || { rm -f "/dev/shm/$mark"; fail "$LABEL: a session's /dev/shm file is on the host"; }

  # A flood of join requests from one session: refused at once, and logged
  # a few times for the burst rather than once a request.
  local log_before
  log_before=$(stat -c %s "$D/daemon.err")
  in_session "$WS/flood" '
    for i in $(seq 100); do dunecell join 1 -- /bin/true 2>>/workspace/join.err & done; wait'
  wait_for 60 "$LABEL: 92 join requests refused" sh -c "[ \$(grep -c 'already has 8 join requests waiting' '$WS/flood/join.err' 2>/dev/null) -ge 92 ]"
  as_runner "$EXE" --home "$H" approvals >"$D/approvals.out" 2>&1 || fail "$LABEL: approvals: $(cat "$D/approvals.out")"
  [ "$(grep -c 'wants to join session 1' "$D/approvals.out")" = 8 ] || fail "$LABEL: approvals lists: $(cat "$D/approvals.out")"
  # (Each request here is a client of its own, whose connection is logged;
  # the join lines are what one connection's flood of requests would add.)
  local joins
  joins=$(tail -c +$((log_before + 1)) "$D/daemon.err" | grep -c 'join' || true)
  # The 8 taken are each logged, the 92 refused 5 times at most.
  [ "$joins" -le 13 ] || fail "$LABEL: 100 join requests added $joins lines about joins to the daemon's log"

  stop_daemon "$H"
  if [ -d "$WS/bind" ]; then umount "$WS/bind" "$WS/sub/part" "$WS/cbind"; fi

  # HOME naming a missing folder: no home mount, and nothing else changes.
  start_daemon "$D/nohome" "$H" nohome
  in_session "$WS/s2" 'sh /workspace/harden.sh nohome-look '"$who"
  expect_ok "$WS/s2/nohome-look" "a session of a daemon whose HOME is missing"
  stop_daemon "$H"

  # The state directory two levels inside a workspace, and a session that
  # keeps swapping the folder that holds it with a decoy while sessions
  # start there: none of them sees the key.
  [ "$(id -u)" = 0 ] || return 0
  local R=$D/race i made=()
  mkdir -p "$R/sub/.dunecell" "$R/decoy/.dunecell" "$D/h2"
  cp "$TMP_ROOT/look.sh" "$R/"
  mount --bind "$R/sub/.dunecell" "$D/h2"
  cleanup_hooks+=("umount -l '$D/h2' 2>/dev/null")
  [ "$WHO" = "$(id -un)" ] || chown -R "$WHO" "$R"
  as_runner "$EXE" --home "$D/h2" sandbox provision --from "$BUILD/test-images" >/dev/null 2>"$D/prov.err" ||
    fail "$LABEL: provisioning: $(cat "$D/prov.err")"
  H=$D/h2 start_daemon "$UHOME" "$D/h2" race
  H=$D/h2 in_session "$R" 'cd /workspace; while :; do mv sub x && mv decoy sub && mv x decoy; done'
  for i in $(seq 30); do
    if (cd "$R" && as_runner "$EXE" --home "$D/h2" new -- /bin/sh -c "sh /workspace/look.sh race-$i; exec sleep 600" \
      >/dev/null 2>>"$D/race.err"); then made+=("$i"); fi
  done
  echo "$LABEL: ${#made[@]} of 30 sessions started while the state directory's folder was swapped"
  for i in "${made[@]}"; do
    # A session whose start got past its mask runs its script.
    wait_for 30 "$LABEL: session race-$i to report" test -s "$R/race-$i"
    [ "$(cat "$R/race-$i")" = ok ] || fail "$LABEL: race-$i: $(cat "$R/race-$i")"
  done
  stop_daemon "$D/h2"
  umount "$D/h2"
}

row root "$(id -un)"
if [ "$(id -u)" = 0 ] && command -v useradd >/dev/null; then
  user=flhst$$
  useradd -M -N -s /bin/false "$user"
  cleanup_hooks+=("for i in \$(seq 40); do userdel $user 2>/dev/null && break; sleep 0.25; done; id $user >/dev/null 2>&1 && echo \"left behind: user $user\" >&2")
  row user "$user"
else
  echo "skipping the other-user run: needs root and useradd"
fi
echo "hostile sessions: all checks passed"
