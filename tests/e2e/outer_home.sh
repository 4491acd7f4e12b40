# The daemon's outer sandbox leaves the host's home as it found it: as root
# with HOME=/root (a folder of the test's own mounted there, in a mount
# namespace of the test's own) and the state directory elsewhere,
# `dunecell start` makes nothing in the home, and a session started in the
# home still works there.
if [ "$(id -u)" = 0 ] && [ -z "${FL_ROOT_HOME_NS:-}" ] && command -v unshare >/dev/null; then
  FL_ROOT_HOME_NS=1 exec unshare -m --propagation private bash "$0" "$@"
fi
source "$(dirname "$0")/lib.bash"
if [ "$(id -u)" != 0 ] || [ -z "${FL_ROOT_HOME_NS:-}" ]; then
  echo "skipping: a home of /root needs root and unshare"
  exit 0
fi
PY=/usr/bin/python3
EXE=$BUILD/dunecell-test-images
H=$TMP_ROOT/state
mkdir -p "$TMP_ROOT/home/proj" "$H"
provision_test_images "$H"
mount --bind "$TMP_ROOT/home" /root
cleanup_hooks+=('umount -l /root 2>/dev/null')
on_timeout() { echo "--- daemon.err:"; tail -20 "$TMP_ROOT/daemon.err"; }

(cd / && HOME=/root NO_COLOR=1 exec "$EXE" --home "$H" start) >"$TMP_ROOT/daemon.out" 2>"$TMP_ROOT/daemon.err" &
DAEMON=$!
# Stopped before the home goes away.
cleanup_hooks=("kill -TERM $DAEMON 2>/dev/null; wait $DAEMON 2>/dev/null" "${cleanup_hooks[@]}")
wait_for 60 "the daemon to accept on $H/sock" accepts "$H/sock"
[ "$(ls -A /root)" = proj ] || fail "the daemon's start made $(ls -A /root | grep -vx proj | tr '\n' ' ')in the home"

(cd /root/proj && HOME=/root "$EXE" --home "$H" new -- /bin/sh -c 'echo "$(hostname)" >/workspace/seen; exec sleep 600' \
  >/dev/null 2>"$TMP_ROOT/new.err") || fail "new in the home: $(cat "$TMP_ROOT/new.err")"
wait_for 30 "the session in the home" test -s /root/proj/seen
grep -q '^dunecell-[0-9]' /root/proj/seen || fail "the session in the home ran as $(cat /root/proj/seen)"
[ ! -e /root/.dunecell ] || fail "the home holds a .dunecell: $(ls -la /root/.dunecell)"

kill -TERM "$DAEMON"
wait "$DAEMON" 2>/dev/null || true
[ ! -e "$H/sock" ] || fail "the daemon left its socket"
echo "a home of /root: nothing made in it"
