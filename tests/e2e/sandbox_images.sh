# `sandbox provision` over HTTP and from a folder, `sandbox manifest` and
# `sandbox reset`, with the busybox test images.
source "$(dirname "$0")/lib.bash"
PY=/usr/bin/python3
IMAGES=$BUILD/test-images
T=$BUILD/dunecell-test-images
H=$TMP_ROOT/h1
ERR=$TMP_ROOT/err
mkdir -p "$H"
count() { grep -c "$@" || true; }

# The test manifest's URLs name this port (FERROWLIGHT_TEST_IMAGES_URL).
"$PY" "$FERROWLIGHT_SOURCE_DIR/tests/e2e/helpers/image_server.py" "$IMAGES" --port 18765 \
  --log "$TMP_ROOT/requests" >"$TMP_ROOT/port" 2>"$TMP_ROOT/server.err" &
SERVER=$!
cleanup_hooks+=("kill $SERVER 2>/dev/null; wait $SERVER 2>/dev/null")
wait_for 10 "the image server to listen" grep -q port "$TMP_ROOT/port"

"$T" --home "$H" sandbox provision 2>"$ERR" || fail "provision: $(cat "$ERR")"
release=$(sed -n 's/^release = "\(.*\)"$/\1/p' "$IMAGES/manifest.toml")
grep -q "^8 of 8 images to fetch (release $release)\$" "$ERR" || fail "no fetch summary: $(cat -A "$ERR" | head)"
[ "$(count 'ready: ' "$ERR")" = 8 ] || fail "expected 8 ready lines: $(cat -A "$ERR")"
for step in verifying unpacking; do
  tr '\r' '\n' <"$ERR" | grep -q "^rootfs  *$step  *\$" || fail "no $step line: $(cat -A "$ERR" | head -3)"
done
[ "$(find "$H/sandbox/store/images" -name .ferrowlight-complete | wc -l)" = 8 ] || fail "markers missing"
[ -z "$(ls -A "$H/sandbox/store/downloads")" ] || fail "downloads left: $(ls "$H/sandbox/store/downloads")"
[ -x "$H/sandbox/store/images/$(sed -n 's/^file = "\(rootfs-.*\)\.tar\.zst"$/\1/p' "$IMAGES/manifest.toml")/bin/busybox" ] ||
  fail "the rootfs has no busybox"
[ "$(wc -l <"$TMP_ROOT/requests")" = 8 ] || fail "expected 8 downloads: $(cat "$TMP_ROOT/requests")"

"$T" --home "$H" sandbox provision 2>"$ERR" || fail "second provision: $(cat "$ERR")"
[ "$(cat "$ERR")" = "all 8 images present in $H/sandbox/store" ] || fail "second provision said: $(cat "$ERR")"
[ "$(wc -l <"$TMP_ROOT/requests")" = 8 ] || fail "the second provision downloaded"

# From the folder, with no server at all.
kill "$SERVER"; wait "$SERVER" 2>/dev/null || true
H2=$TMP_ROOT/h2
mkdir -p "$H2"
"$T" --home "$H2" sandbox provision --from "$IMAGES" 2>"$ERR" || fail "provision --from: $(cat "$ERR")"
[ "$(count 'ready: ' "$ERR")" = 8 ] || fail "--from: expected 8 ready lines: $(cat -A "$ERR")"
"$T" --home "$TMP_ROOT/h3" sandbox provision --from "$TMP_ROOT" 2>"$ERR" && fail "provision from a folder without archives succeeded"
grep -q "^Error: image rootfs: rootfs-[0-9a-f]*\.tar\.zst not found in $TMP_ROOT\$" "$ERR" || fail "missing archive: $(cat "$ERR")"

# The manifest is printed byte for byte.
"$T" --home "$TMP_ROOT/m" sandbox manifest | cmp - "$IMAGES/manifest.toml" || fail "sandbox manifest differs from the test manifest"
"$BUILD/ferrowlight" --home "$TMP_ROOT/m" sandbox manifest | cmp - "$FERROWLIGHT_MANIFEST" ||
  fail "sandbox manifest differs from $FERROWLIGHT_MANIFEST"

# reset refuses while a daemon answers, then removes the state.
mkdir -p "$H/sandbox/npm/x" "$H/sandbox/work/1"
ln -s "$TMP_ROOT/nowhere" "$H/sandbox/claude.json"
"$BUILD/ferrowlight" --home "$H" start >/dev/null 2>"$TMP_ROOT/daemon.err" &
DAEMON=$!
cleanup_hooks+=("kill -TERM $DAEMON 2>/dev/null; wait $DAEMON 2>/dev/null")
wait_for 20 "the daemon to accept on $H/sock" accepts "$H/sock"
"$T" --home "$H" sandbox reset --all 2>"$ERR" && fail "reset succeeded while the daemon runs"
grep -qx "Error: a daemon is running on $H/sock; stop it first" "$ERR" || fail "reset said: $(cat "$ERR")"
[ -d "$H/sandbox/store/images" ] && [ -d "$H/sandbox/npm" ] || fail "reset deleted state while refusing"
kill -TERM "$DAEMON"; wait "$DAEMON" 2>/dev/null || true

"$T" --home "$H" sandbox reset 2>"$ERR" || fail "reset: $(cat "$ERR")"
# The daemon's GitHub access wrote its files (etc) beside npm; its CA is
# made only when a session first needs it, and none ran.
[ "$(cat "$ERR")" = "removed $H/sandbox/etc
removed $H/sandbox/npm" ] || fail "reset said: $(cat "$ERR")"
[ -L "$H/sandbox/claude.json" ] || fail "the dangling link was removed"
[ -d "$H/sandbox/store/images" ] && [ -d "$H/sandbox/work/1" ] || fail "plain reset removed images or work"
"$T" --home "$H" sandbox reset --all 2>"$ERR" || fail "reset --all: $(cat "$ERR")"
[ "$(cat "$ERR")" = "removed $H/sandbox/store
removed $H/sandbox/work" ] || fail "reset --all said: $(cat "$ERR")"
"$T" --home "$TMP_ROOT/none" sandbox reset 2>"$ERR" || fail "reset without a sandbox folder failed"
[ ! -s "$ERR" ] || fail "reset without a sandbox folder printed: $(cat "$ERR")"
echo ok
