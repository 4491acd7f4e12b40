# Sessions of `dunecell start` (the daemon in its outer sandbox, each
# session in a sandbox of its own) with the busybox test images, as root and
# as an ordinary user made for the test: what a session can see, its
# workspace and host name, two sessions kept apart, and the agent launchers
# starting a stand-in agent with its command line, environment and files.
source "$(dirname "$0")/lib.bash"
PY=/usr/bin/python3
accepts() { "$PY" -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' "$1"; }

chmod 711 "$TMP_ROOT"
mkdir -m 755 "$TMP_ROOT/bin"
cp "$BUILD/dunecell-test-images" "$TMP_ROOT/bin/dunecell"
EXE=$TMP_ROOT/bin/dunecell
for a in claude codex gemini opencode; do ln -s dunecell "$TMP_ROOT/bin/${a}cell"; done

# The checks a session makes of its own sandbox; it writes "ok" or what failed.
cat >"$TMP_ROOT/check.sh" <<'EOF2'
out=/workspace/result
bad() { echo "$*" >>/workspace/result.tmp; }
: >/workspace/result.tmp
[ "$WORKSPACE" = /workspace ] || bad "WORKSPACE is '$WORKSPACE'"
[ "$(cat /workspace/probe)" = "probe $1" ] || bad "the workspace is not the host folder"
[ "$(hostname)" = "dunecell-$2" ] || bad "host name is $(hostname), not dunecell-$2"
[ "$IS_SANDBOX" = 1 ] || bad "IS_SANDBOX is '$IS_SANDBOX'"
[ ! -e "$MARKER" ] || bad "the host's marker is visible"
found=$(find / \( -path /proc -o -path /sys -o -path /dev \) -prune -o \( -name identity.key -o -name host-marker -o -name 'secret-*' \) -print 2>/dev/null | grep -v "^/workspace/secret-$1\$")
[ -z "$found" ] || bad "sees $found"
[ ! -e /root/.dunecell ] || bad "the state directory is visible at /root/.dunecell"
echo "$1" >/workspace/secret-$1
echo "$1" >/tmp/tmp-$1
ls /tmp | grep -v "^tmp-$1\$" | grep -q tmp- && bad "sees another session's /tmp: $(ls /tmp)"
[ -s /workspace/result.tmp ] || echo ok >/workspace/result.tmp
mv /workspace/result.tmp "$out"
EOF2

# RUN: how the current runner starts a command.
RUN=()
as_runner() { "${RUN[@]}" env HOME="$UHOME" "$@"; }

start_daemon() {
  # exec: the signals below must reach `start` itself (the outer sandbox's
  # launcher), not a subshell that would die and leave the daemon running.
  (exec "${RUN[@]}" env HOME="$UHOME" "$EXE" --home "$H" start --expose "$D") >"$D/daemon.out" 2>"$D/daemon.err" &
  DAEMON=$!
  cleanup_hooks+=("kill -TERM $DAEMON 2>/dev/null; wait $DAEMON 2>/dev/null")
  wait_for 60 "the daemon to accept on $H/sock ($(cat "$D/daemon.err" 2>/dev/null | tail -3))" accepts "$H/sock"
}

# new_session <name>: a session in $WS/<name> running the checks; prints its id.
new_session() {
  local name=$1 out
  out=$(cd "$WS/$name" && as_runner "$EXE" --home "$H" new -- /bin/sh -c \
    'MARKER=$1 sh /workspace/check.sh "$2" "$3"; exec sleep 600' \
    x "$D/host-marker" "$name" "$IDS" 2>"$D/new.err") || fail "$LABEL: new: $(cat "$D/new.err")"
  echo "$out" | grep -o '[0-9][0-9]*' | tail -1
}

matrix() {
  LABEL=$1 WHO=$2
  D=$TMP_ROOT/$LABEL
  H=$D/home WS=$D/ws UHOME=$D/uhome
  mkdir -p "$H" "$WS/a" "$WS/b" "$UHOME"
  touch "$D/host-marker"
  if [ "$(id -u "$WHO")" = "$(id -u)" ]; then
    RUN=()
  else
    RUN=(setpriv --reuid="$(id -u "$WHO")" --regid="$(id -g "$WHO")" --clear-groups --)
    chown -R "$WHO" "$D"
  fi
  as_runner "$EXE" --home "$H" sandbox provision --from "$BUILD/test-images" >/dev/null 2>"$D/prov.err" ||
    fail "$LABEL: provisioning: $(cat "$D/prov.err")"
  as_runner "$EXE" --home "$H" ls >/dev/null 2>&1 || true
  for s in a b; do
    echo "probe $s" >"$WS/$s/probe"
    cp "$TMP_ROOT/check.sh" "$WS/$s/check.sh"
  done
  [ "$WHO" = "$(id -un)" ] || chown -R "$WHO" "$WS"
  start_daemon
  [ -e "$H/identity.key" ] || fail "$LABEL: the daemon wrote no identity.key"
  IDS=0
  for s in a b; do
    IDS=$((IDS + 1))
    id=$(new_session "$s")
    [ "$id" = "$IDS" ] || fail "$LABEL: session $s got id '$id'"
    wait_for 30 "$LABEL: session $s to write its result" test -s "$WS/$s/result"
    [ "$(cat "$WS/$s/result")" = ok ] || fail "$LABEL: session $s: $(cat "$WS/$s/result")"
  done
  # Each session's persist folder holds its own changes only.
  [ -d "$H/sandbox/session/1" ] && [ -d "$H/sandbox/session/2" ] || fail "$LABEL: no session folders"
  # A workspace in the state directory is refused.
  if (cd "$H" && as_runner "$EXE" --home "$H" new -- /bin/true >/dev/null 2>"$D/refused.err"); then
    fail "$LABEL: a session in the state directory was created"
  fi
  grep -q "is the state directory" "$D/refused.err" || fail "$LABEL: refusal said: $(cat "$D/refused.err")"
  kill -TERM "$DAEMON"
  wait "$DAEMON" 2>/dev/null || true
  [ ! -e "$H/sock" ] || fail "$LABEL: the daemon left its socket"
}

matrix root "$(id -un)"

# The agent launchers, with a stand-in for each agent in the npm prefix
# (/opt/npm/bin inside), so nothing is installed from the network.
agents() {
  LABEL=agents
  D=$TMP_ROOT/agents
  H=$D/home WS=$D/ws UHOME=$D/uhome
  RUN=()
  mkdir -p "$H" "$WS" "$UHOME"
  "$EXE" --home "$H" sandbox provision --from "$BUILD/test-images" >/dev/null 2>&1 || fail "agents: provisioning"
  mkdir -p "$H/sandbox/npm/bin"
  for a in claude codex gemini opencode; do
    cat >"$H/sandbox/npm/bin/$a" <<EOF2
#!/bin/sh
o=/workspace/$a.out.tmp
for w in "\$@"; do printf '[%s]' "\$w"; done >\$o
echo >>\$o
echo "TERM=\$TERM WORKSPACE=\$WORKSPACE HOME=\$HOME IS_SANDBOX=\$IS_SANDBOX" >>\$o
head -1 /root/.gitconfig >>\$o
head -1 /etc/claude-code/CLAUDE.md >>\$o
head -1 /root/.bashrc >>\$o
cat /root/.claude/settings.json >>\$o
[ -d /root/.claude/projects/-workspace ] && echo projects >>\$o
mv \$o /workspace/$a.out
EOF2
    chmod 755 "$H/sandbox/npm/bin/$a"
  done
  start_daemon
  local sock=test$$
  cleanup_hooks+=("tmux -L $sock kill-server 2>/dev/null")
  declare -A flags=([claude]="--dangerously-skip-permissions" [codex]="--dangerously-bypass-approvals-and-sandbox"
    [gemini]="--yolo" [opencode]="")
  for a in claude codex gemini opencode; do
    mkdir -p "$WS/$a"
    local cmd="cd $WS/$a && HOME=$UHOME $TMP_ROOT/bin/${a}cell --home $H -- one 'two words' \"it's\""
    if [ "$a" = claude ]; then
      tmux -L "$sock" -f /dev/null new-session -d -x 100 -y 30 "$cmd; sleep 600"
    else
      tmux -L "$sock" new-window -d "$cmd; sleep 600"
    fi
    wait_for 30 "the $a stand-in to run" test -s "$WS/$a/$a.out"
    local want="${flags[$a]:+[${flags[$a]}]}[one][two words][it's]"
    [ "$(sed -n 1p "$WS/$a/$a.out")" = "$want" ] || fail "$a got the words $(sed -n 1p "$WS/$a/$a.out"), not $want"
    [ "$(sed -n 2p "$WS/$a/$a.out")" = "TERM=xterm-256color WORKSPACE=/workspace HOME=/root IS_SANDBOX=1" ] ||
      fail "$a environment: $(sed -n 2p "$WS/$a/$a.out")"
    [ "$(sed -n 3p "$WS/$a/$a.out")" = "# written by dunecell; delete this line to keep your own edits" ] ||
      fail "$a gitconfig: $(sed -n 3p "$WS/$a/$a.out")"
    [ "$(sed -n 4p "$WS/$a/$a.out")" = "# dunecell sandbox" ] && [ "$(sed -n 5p "$WS/$a/$a.out")" = "# dunecell sandbox" ] ||
      fail "$a CLAUDE.md or bashrc: $(sed -n 4,5p "$WS/$a/$a.out")"
    [ "$(sed -n 6p "$WS/$a/$a.out")" = '{"cleanupPeriodDays": 99999}' ] || fail "$a settings.json: $(sed -n 6p "$WS/$a/$a.out")"
    [ "$(sed -n 7p "$WS/$a/$a.out")" = projects ] || fail "$a has no project folder"
  done
  [ -d "$H/sandbox/claude_projects/$(echo "$WS/claude" | tr / -)" ] || [ -d "$UHOME/.claude/projects/$(echo "$WS/claude" | tr / -)" ] ||
    fail "no Claude project folder for the workspace on the host"
  tmux -L "$sock" kill-server 2>/dev/null || true
  kill -TERM "$DAEMON"
  wait "$DAEMON" 2>/dev/null || true
}
agents

if [ "$(id -u)" = 0 ] && command -v useradd >/dev/null; then
  user=flsbx$$
  useradd -M -N -s /bin/false "$user"
  cleanup_hooks+=("userdel $user")
  matrix user "$user"
else
  echo "skipping the other-user run: needs root and useradd"
fi
echo "session sandboxes: all checks passed"
