# Sessions of `dunecell start` (the daemon in its outer sandbox, each
# session in a sandbox of its own) with the busybox test images, as root and
# as an ordinary user made for the test: what a session can see, its
# workspace and host name, two sessions kept apart, and the agent launchers
# starting a stand-in agent with its command line, environment and files.
source "$(dirname "$0")/lib.bash"
PY=/usr/bin/python3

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
# The program's own client reaches the daemon through the session socket
# and sees this session only.
[ "$DUNECELL_SOCKET" = /run/dunecell/session.sock ] || bad "DUNECELL_SOCKET is '$DUNECELL_SOCKET'"
listed=$(dunecell ls 2>&1 | awk '$1 ~ /^[0-9]+$/ {print $1}' | tr '\n' ' ')
[ "$listed" = "$2 " ] || bad "ls in the session lists '$listed': $(dunecell ls 2>&1)"
# GitHub is reached through the daemon's proxy, whose CA the session trusts.
case "$HTTPS_PROXY" in http://s$2:*@127.0.0.1:*) ;; *) bad "HTTPS_PROXY is '$HTTPS_PROXY'" ;; esac
[ "$SSL_CERT_FILE" = /etc/ferrowlight/ca-bundle.crt ] || bad "SSL_CERT_FILE is '$SSL_CERT_FILE'"
grep -q "BEGIN CERTIFICATE" "$SSL_CERT_FILE" && grep -q "BEGIN CERTIFICATE" "$NODE_EXTRA_CA_CERTS" ||
  bad "no CA at $SSL_CERT_FILE / $NODE_EXTRA_CA_CERTS"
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

# join_from_b <n> <file>: a new session in workspace b whose command asks to
# join session 1's sandbox and there writes what it sees to <file> (in a's
# workspace); its own outcome goes to b's join<n>.err.
join_from_b() {
  local script="hostname >/workspace/$2.tmp; cat /workspace/probe >>/workspace/$2.tmp; mv /workspace/$2.tmp /workspace/$2; ${3:-exec sleep 600}"
  (cd "$WS/b" && as_runner "$EXE" --home "$H" new -- /bin/sh -c \
    "dunecell join 1 -- /bin/sh -c '$script' 2>/workspace/join$1.err; echo status \$? >>/workspace/join$1.err; exec sleep 600" \
    >/dev/null 2>"$D/new.err") || fail "$LABEL: new (join $1): $(cat "$D/new.err")"
}

on_timeout() {
  [ -n "${H:-}" ] || return 0
  echo "--- sessions:"; as_runner "$EXE" --home "$H" ls 2>&1 || true
  echo "--- approvals:"; as_runner "$EXE" --home "$H" approvals 2>&1 || true
  local f
  for f in "$WS"/b/join*.err; do [ -e "$f" ] && { echo "--- $f:"; cat "$f"; }; done
  echo "--- daemon.err:"; tail -20 "$D/daemon.err" 2>/dev/null || true
}

# True when the terminal `$1` holds no input its reader has not read.
input_read() {
  [ "$(/usr/bin/python3 -c 'import fcntl, os, struct, sys, termios
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
print(struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, bytes(4)))[0])' "$1")" = 0 ]
}
pending() { as_runner "$EXE" --home "$H" approvals | grep -q "^$1: session $2 (.*) wants to join session 1 "; }

# A session of b asks to work in a's sandbox: denied with `deny`, allowed with
# `approve`, and allowed with y typed on a terminal attached on the host.
joins() {
  join_from_b 3 never
  wait_for 20 "$LABEL: the first join request" pending 1 3
  as_runner "$EXE" --home "$H" deny 1 >/dev/null || fail "$LABEL: deny 1"
  wait_for 20 "$LABEL: the denied join to end" grep -q "^status 1" "$WS/b/join3.err"
  grep -q "the join was not approved" "$WS/b/join3.err" || fail "$LABEL: denied join said: $(cat "$WS/b/join3.err")"
  [ ! -e "$WS/a/never" ] || fail "$LABEL: a denied join ran"

  # This one's shell ends after a while; the join command then returns.
  join_from_b 4 joined "sleep 2; exit 0"
  wait_for 20 "$LABEL: the second join request" pending 2 4
  as_runner "$EXE" --home "$H" approve 2 >/dev/null || fail "$LABEL: approve 2"
  wait_for 30 "$LABEL: the joined command in a's sandbox" test -s "$WS/a/joined"
  [ "$(cat "$WS/a/joined")" = "$(printf 'dunecell-1\nprobe a')" ] || fail "$LABEL: the joined command saw: $(cat "$WS/a/joined")"
  wait_for 30 "$LABEL: the join to return when its shell exits" grep -q "^status 0" "$WS/b/join4.err"
  grep -q "allowed: now in session 1's sandbox" "$WS/b/join4.err" || fail "$LABEL: allowed join said: $(cat "$WS/b/join4.err")"

  local t=join$$ n
  cleanup_hooks+=("tmux -L $t kill-server 2>/dev/null")
  tmux -L "$t" -f /dev/null new-session -d -x 120 -y 30 "${RUN[*]} env HOME=$UHOME $EXE --home $H attach 1; sleep 600"
  n=$(as_runner "$EXE" --home "$H" ls | awk '$1 ~ /^[0-9]+$/' | wc -l)
  join_from_b $((n + 1)) typed
  wait_for 40 "$LABEL: the third join request" pending 3 $((n + 1))
  wait_for 10 "$LABEL: the request on the attached terminal" sh -c "tmux -L $t capture-pane -p | grep -q 'wants to join'"
  # Past the box's grace time (half a second), only the size of what is typed keeps it from answering.
  sleep 0.6
  # Typing meant for the session (more than one key at once) answers nothing:
  # once the client has read it (its terminal holds no unread input), the
  # request still waits.
  local tty
  tty=$(tmux -L "$t" display -p '#{pane_tty}')
  tmux -L "$t" send-keys -l yyy
  wait_for 10 "$LABEL: the attached client to read the typed text" input_read "$tty"
  pending 3 $((n + 1)) || fail "$LABEL: typed text answered the join request"
  [ ! -e "$WS/a/typed" ] || fail "$LABEL: typed text allowed the join"
  tmux -L "$t" send-keys y
  wait_for 30 "$LABEL: the join allowed with y" test -s "$WS/a/typed"

  # `run` in a pane: a shell in a sandbox of its own, typed into.
  mkdir -p "$WS/run"
  [ "$WHO" = "$(id -un)" ] || chown "$WHO" "$WS/run"
  tmux -L "$t" new-window -d -n run "cd $WS/run && ${RUN[*]} env HOME=$UHOME $EXE --home $H run -- /bin/sh; sleep 600"
  sleep 1
  tmux -L "$t" send-keys -t run 'hostname >/workspace/run.tmp; mv /workspace/run.tmp /workspace/run.out' Enter
  wait_for 20 "$LABEL: the command typed into run" test -s "$WS/run/run.out"
  case "$(cat "$WS/run/run.out")" in dunecell-[0-9]*) ;; *) fail "$LABEL: run's shell is on $(cat "$WS/run/run.out")" ;; esac
  tmux -L "$t" kill-server 2>/dev/null || true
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
  joins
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
  # The user's last processes may still be ending when the hooks run.
  cleanup_hooks+=("for i in \$(seq 40); do userdel $user 2>/dev/null && break; sleep 0.25; done; id $user >/dev/null 2>&1 && echo \"left behind: user $user\" >&2")
  matrix user "$user"
else
  echo "skipping the other-user run: needs root and useradd"
fi
echo "session sandboxes: all checks passed"
