# Shared set-up of the GitHub login tests; source after tests/e2e/lib.bash.
# Re-runs the test in mount and network namespaces of its own, where
# GitHub's names point at 127.0.0.1 and a fake GitHub listens on port 443.
# Gives: $GHDIR (the fake's state folder), `fake_requests PATH` (how many
# requests reached PATH) and SSL_CERT_FILE trusting the fake.
if [ "${FL_GITHUB_NS:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ] || ! unshare -mn true 2>/dev/null; then
    echo "SKIP: needs root for mount and network namespaces"
    exit 0
  fi
  trap - EXIT
  rm -rf "$TMP_ROOT"
  FL_GITHUB_NS=1 exec unshare -mn bash "$0" "$@"
fi
GHT=${FERROWLIGHT_SOURCE_DIR:?}/tests
ip link set lo up
mount --make-rprivate /
# FL_FIXED_CA=1: the fake's certificate comes from the CA that
# ferrowlight-testapps has among its built-in roots.
if [ "${FL_FIXED_CA:-}" = 1 ]; then
  mkdir -p "$TMP_ROOT/tca"
  cp "$GHT/github/ca/test-ca.pem" "$GHT/github/ca/test-ca.key" "$TMP_ROOT/tca/"
fi
bash "$GHT/ghproxy/make_test_ca.sh" "$TMP_ROOT/tca"
printf '127.0.0.1 localhost github.com api.github.com uploads.github.com codeload.github.com\n' >"$TMP_ROOT/hosts"
mount --bind "$TMP_ROOT/hosts" /etc/hosts
export SSL_CERT_FILE=$TMP_ROOT/tca/test-ca.pem
GHDIR=$TMP_ROOT/fake
mkdir -p "$GHDIR"
touch "$GHDIR/requests.log"
/usr/bin/python3 "$GHT/github/fake_oauth.py" "$TMP_ROOT/tca/fake.pem" "$TMP_ROOT/tca/fake.key" "$GHDIR" \
  2>"$TMP_ROOT/fake.err" &
FAKE_PID=$!
cleanup_hooks+=("kill $FAKE_PID")
wait_for 10 "the fake GitHub to listen" test -e "$GHDIR/ready"

fake_requests() { grep -c "\"path\": \"$1\"" "$GHDIR/requests.log" || true; }
mode_of() { stat -c %a "$1"; }
