# Shared helpers of the end-to-end tests. Source it; $1 of the test is the build folder.
set -euo pipefail
BUILD=${1:?build folder}
fail() { echo "FAIL: $*" >&2; exit 1; }
# wait_for <seconds> <what> <command...>: polls until the command succeeds.
# A test may define on_timeout to print what it knows before it fails.
wait_for() {
  local secs=$1 what=$2; shift 2
  local deadline=$((SECONDS + secs))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then
      declare -F on_timeout >/dev/null && on_timeout >&2
      fail "timed out after ${secs}s waiting for $what"
    fi
    sleep 0.05
  done
}
TMP_ROOT=$(mktemp -d)
# A home of the test's own: what a daemon or session makes under HOME (the
# Claude project history) never lands in the user's.
mkdir -p "$TMP_ROOT/user-home"
export HOME=$TMP_ROOT/user-home
cleanup_hooks=()
# Processes the hooks stopped (a pane's client, say) may still be writing
# their last lines into the folder for a moment.
on_exit() {
  local h i
  for h in "${cleanup_hooks[@]}"; do eval "$h" || true; done
  for i in 1 2 3 4 5; do rm -rf "$TMP_ROOT" 2>/dev/null && return 0; sleep 0.5; done
  echo "left behind: $TMP_ROOT" >&2
}
trap on_exit EXIT
# provision_test_images <home>: the busybox test images (build/test-images)
# unpacked into <home>'s store, from the folder; for `dunecell-test-images`,
# the launcher built with their manifest.
provision_test_images() {
  "$BUILD/dunecell-test-images" --home "$1" sandbox provision --from "$BUILD/test-images" >/dev/null 2>&1 ||
    fail "provisioning the test images into $1"
}

# Whether a Unix socket at $1 takes a connection.
accepts() { /usr/bin/python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' "$1"; }
