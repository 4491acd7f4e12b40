# Links planted in the state directory are not followed: a daemon.log that
# is a symbolic link stops the daemon's start with a clear error and the
# file it points to stays untouched; a FIFO or a directory there is refused
# at once, with its path.
source "$(dirname "$0")/lib.bash"
FL=$BUILD/ferrowlight
H=$TMP_ROOT/home
T="links$$"
TM=(tmux -L "$T" -f /dev/null)
cleanup_hooks+=('"${TM[@]}" kill-server 2>/dev/null')
# Should a daemon start after all, it is the process that holds this
# test's own lock file.
# One find, not a readlink per descriptor: on a busy machine those take minutes.
stop_our_daemon() {
  local fd
  for fd in $(find /proc/[0-9]*/fd -maxdepth 1 -lname "$H/daemon.lock" 2>/dev/null); do
    fd=${fd#/proc/}
    kill -TERM "${fd%%/*}" 2>/dev/null || true
  done
  return 0
}
cleanup_hooks+=(stop_our_daemon)
mkdir -m 700 "$H"
: >"$TMP_ROOT/victim"

# Each row: what is planted at daemon.log, and what `run` must say. `run`
# starts the daemon when none answers, logging into daemon.log; nothing but
# a regular file there is opened, and opening never waits.
check_planted() {
  local what=$1 plant=$2 said=$3
  rm -rf "$H/daemon.log" "$TMP_ROOT/run.rc"
  eval "$plant"
  "${TM[@]}" new-window -d \
    "$FL --home $H run -- true 2>$TMP_ROOT/run.err; echo \$? >$TMP_ROOT/run.rc; sleep 600"
  wait_for 30 "run to finish with a $what at daemon.log" test -s "$TMP_ROOT/run.rc"
  [ "$(cat "$TMP_ROOT/run.rc")" = 1 ] || fail "$what: run exited $(cat "$TMP_ROOT/run.rc"): $(cat "$TMP_ROOT/run.err")"
  grep -qF "$H/daemon.log: $said" "$TMP_ROOT/run.err" || fail "$what: run said: $(cat "$TMP_ROOT/run.err")"
  [ ! -S "$H/sock" ] || fail "$what: a daemon started anyway"
}
"${TM[@]}" new-session -d -x 80 -y 24 "sleep 600"
check_planted "symbolic link" 'ln -s "$TMP_ROOT/victim" "$H/daemon.log"' "it is a symbolic link"
[ ! -s "$TMP_ROOT/victim" ] || fail "the daemon wrote through the link: $(head -3 "$TMP_ROOT/victim")"
check_planted "FIFO" 'mkfifo "$H/daemon.log"' "it is not a regular file"
check_planted "directory" 'mkdir "$H/daemon.log"' "it is not a regular file"
echo ok
