# Shared helpers of the end-to-end tests. Source it; $1 of the test is the build folder.
set -euo pipefail
BUILD=${1:?build folder}
fail() { echo "FAIL: $*" >&2; exit 1; }
# wait_for <seconds> <what> <command...>: polls until the command succeeds.
wait_for() {
  local secs=$1 what=$2; shift 2
  local deadline=$((SECONDS + secs))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || fail "timed out after ${secs}s waiting for $what"
    sleep 0.05
  done
}
TMP_ROOT=$(mktemp -d)
cleanup_hooks=()
on_exit() { local h; for h in "${cleanup_hooks[@]}"; do eval "$h" || true; done; rm -rf "$TMP_ROOT"; }
trap on_exit EXIT
