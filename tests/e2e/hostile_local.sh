# A careless or hostile local user against a real daemon: a task limit that
# refuses threads and processes, megabytes of title and arguments, a key file
# planted by another user, a folder others can write, idle connections.
source "$(dirname "$0")/lib.bash"
PY=/usr/bin/python3
FL=$BUILD/ferrowlight
H=$TMP_ROOT/home


# start_daemon <home> [prefix...]: the daemon in the background; sets DPID.
start_daemon() {
  local home=$1; shift
  "$@" "$FL" --home "$home" start >"$TMP_ROOT/banner" 2>"$TMP_ROOT/daemon.log" &
  DPID=$!
  cleanup_hooks+=("kill -TERM $DPID 2>/dev/null; wait $DPID 2>/dev/null")
  local deadline=$((SECONDS + 20))
  until accepts "$home/sock" 2>/dev/null; do
    kill -0 "$DPID" 2>/dev/null || fail "the daemon ended before serving: $(cat "$TMP_ROOT/daemon.log")"
    [ $SECONDS -lt $deadline ] || fail "timed out waiting for the daemon"
    sleep 0.05
  done
}
stop_daemon() {
  kill -TERM "$DPID" 2>/dev/null || true
  wait "$DPID" 2>/dev/null || true
}

# --- A task limit: creation fails cleanly, nothing else dies. -------------
CG=/sys/fs/cgroup/pids
if [ "$(id -u)" = 0 ] && [ -w "$CG" ] && mkdir "$CG/fl-e2e-$$" 2>/dev/null; then
  G=$CG/fl-e2e-$$
  cleanup_hooks+=("for p in \$(cat $G/cgroup.procs 2>/dev/null); do echo \$p > $CG/cgroup.procs; done; rmdir $G")
  start_daemon "$H" sh -c "echo \$\$ > $G/cgroup.procs; exec \"\$0\" \"\$@\""
  "$FL" --home "$H" new -- sleep 600 >/dev/null || fail "the first session failed"
  # Room for a few more tasks: some session start runs out of them.
  echo $(($(cat "$G/pids.current") + 3)) >"$G/pids.max"
  refused=
  for _ in 1 2 3 4 5 6; do
    if ! "$FL" --home "$H" new -- sleep 600 >/dev/null 2>"$TMP_ROOT/new.err"; then refused=1; break; fi
  done
  [ -n "$refused" ] || fail "no session start ran out of tasks"
  grep -q '^Error: ' "$TMP_ROOT/new.err" || fail "the refused start said: $(cat "$TMP_ROOT/new.err")"
  kill -0 "$DPID" || fail "the daemon died of the task limit: $(tail -5 "$TMP_ROOT/daemon.log")"
  echo max >"$G/pids.max"
  LS=$("$FL" --home "$H" ls) || fail "ls after the refused start"
  grep -Eq '^1 +running ' <<<"$LS" || fail "session 1 did not survive: $LS"
  # No half-made session is listed as running without its child.
  for id in $(awk 'NR > 1 && $2 == "running" {print $1}' <<<"$LS"); do
    "$FL" --home "$H" kill "$id" || fail "kill $id"
  done
  "$FL" --home "$H" new -- sleep 600 >/dev/null || fail "a start after the limit was lifted failed"
  stop_daemon
  rm -rf "$H"
else
  echo "skipping the task-limit check: needs root and the pids cgroup"
fi

# --- Megabytes of title, name and arguments: the daemon stays reachable. --
start_daemon "$H"
"$FL" --home "$H" new -- "$PY" -c 'import sys,time; sys.stdout.write("\033]2;" + "t" * 1000000 + "\007"); sys.stdout.flush(); time.sleep(600)' >/dev/null
big=$(head -c 120000 /dev/zero | tr '\0' r)
wait_for 10 "the long title" sh -c "'$FL' --home '$H' ls | grep -q tttttttttt"
"$FL" --home "$H" rename 1 "$big" || fail "rename to 120 KB"
args=()
for _ in 1 2 3 4 5 6 7; do args+=("$(head -c 100000 /dev/zero | tr '\0' a)"); done
"$FL" --home "$H" new -- sleep 600 "${args[@]}" >/dev/null 2>&1 || true
"$FL" --home "$H" new -- sleep 600 "${args[@]}" >/dev/null 2>&1 || true
LS=$("$FL" --home "$H" ls) || fail "ls with huge texts"
[ "$(wc -c <<<"$LS")" -lt 65536 ] || fail "the list carries the whole texts ($(wc -c <<<"$LS") bytes)"
grep -Eq '^1 +running ' <<<"$LS" || fail "session 1 is not listed"
"$FL" --home "$H" kill 1 || fail "the session with the huge title cannot be killed"
"$FL" --home "$H" ls >/dev/null || fail "ls after the kill"

# --- Idle connections beyond the cap are told why; the CLI still works. ---
"$PY" - "$H/sock" <<'EOF' || fail "the connection cap"
import socket, struct, sys
held = []
for _ in range(300):
    s = socket.socket(socket.AF_UNIX)
    s.connect(sys.argv[1])
    held.append(s)
# The first refused connection reads its refusal at once, before any hello.
refused = 0
# 256 and the few kept for the user's own commands are served.
for s in held[264:]:
    s.settimeout(5)
    data = s.recv(65536)
    if b"too many connections" in data:
        refused += 1
sys.exit(0 if refused == len(held) - 264 else 1)
EOF
"$FL" --home "$H" ls >/dev/null || fail "ls once the idle connections are gone"
stop_daemon

# --- State folders and key files of other users are refused. -------------
if [ "$(id -u)" = 0 ] && command -v useradd >/dev/null; then
  user=flhostile$$
  useradd -M -N -s /bin/false "$user"
  cleanup_hooks+=("userdel $user")
  # A folder anyone can write: never adopted, its mode left alone.
  OPEN=$TMP_ROOT/open
  mkdir -m 1777 "$OPEN"
  chmod 1777 "$OPEN"
  "$FL" --home "$OPEN" ls >/dev/null 2>&1 || true
  [ "$(stat -c %a "$OPEN")" = 1777 ] || fail "ls changed the folder's mode to $(stat -c %a "$OPEN")"
  if "$FL" --home "$OPEN" start >/dev/null 2>"$TMP_ROOT/err"; then fail "start on a 1777 folder succeeded"; fi
  grep -q 'writable by group or others' "$TMP_ROOT/err" || fail "the refusal said: $(cat "$TMP_ROOT/err")"
  [ ! -e "$OPEN/identity.key" ] || fail "a key was written into the open folder"
  # A key the other user planted before our first start.
  P=$TMP_ROOT/planted
  mkdir -m 700 "$P"
  printf '%064d\n' 7 >"$P/identity.key"
  chmod 600 "$P/identity.key"
  chown "$user" "$P/identity.key"
  if "$FL" --home "$P" start >/dev/null 2>"$TMP_ROOT/err"; then fail "start adopted a planted key"; fi
  grep -q 'identity.key' "$TMP_ROOT/err" || fail "the refusal said: $(cat "$TMP_ROOT/err")"
  [ "$(stat -c %U "$P/identity.key")" = "$user" ] || fail "the planted key was touched"
else
  echo "skipping the other-user checks: needs root and useradd"
fi
echo ok
