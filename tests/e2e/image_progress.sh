# The image build's progress, on the busybox test images' build: every
# image's tree and archive has a line when it starts and one when it ends,
# with its time and size, the archives are packed side by side, and the whole
# build ends with its total.
source "$(dirname "$0")/lib.bash"
OUT=$TMP_ROOT/images
/usr/bin/python3 "$FERROWLIGHT_SOURCE_DIR/images/test_images.py" "$OUT" http://127.0.0.1:9/images \
  >"$TMP_ROOT/stdout" 2>"$TMP_ROOT/err" || fail "the test images' build failed: $(cat "$TMP_ROOT/err")"
[ -s "$OUT/manifest.toml" ] || fail "no manifest"
done_line='done in [0-9]+\.[0-9] s, [0-9.]+ (B|kB|MB|GB)$'
for name in rootfs za2-tools za2-x86_64-linux-gnu i686-i686-linux-gnu nodejs gh_cli juliaup build_tools; do
  for stage in "tree $name" "pack $name"; do
    grep -qxF "[images] $stage: started" "$TMP_ROOT/err" || fail "no start of $stage: $(cat "$TMP_ROOT/err")"
    grep -Eqx "\[images\] $stage: $done_line" "$TMP_ROOT/err" || fail "no end of $stage: $(cat "$TMP_ROOT/err")"
  done
done
# The rootfs archive is the large one: its size is in MB.
grep -Eqx '\[images\] pack rootfs: done in [0-9.]+ s, [0-9.]+ MB' "$TMP_ROOT/err" || fail "rootfs size: $(cat "$TMP_ROOT/err")"
# Side by side: a second archive starts before the first one ends.
first_done=$(grep -n '^\[images\] pack .*: done' "$TMP_ROOT/err" | head -1 | cut -d: -f1)
second_start=$(grep -n '^\[images\] pack .*: started' "$TMP_ROOT/err" | sed -n 2p | cut -d: -f1)
[ "$second_start" -lt "$first_done" ] || fail "archives were packed one after another: $(cat "$TMP_ROOT/err")"
tail -1 "$TMP_ROOT/err" | grep -Eqx "\[images\] all images: $done_line" || fail "no total: $(tail -1 "$TMP_ROOT/err")"
[ ! -s "$TMP_ROOT/stdout" ] || fail "progress went to stdout"
