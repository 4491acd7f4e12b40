# Help, version, refusals and exit statuses of the real executables, and
# the identity under the agent links.
source "$(dirname "$0")/lib.bash"
H=$TMP_ROOT/home

# run <cmd...>: sets OUT (stdout), ERR (stderr) and RC.
run() {
  RC=0
  "$@" >"$TMP_ROOT/out" 2>"$TMP_ROOT/err" || RC=$?
  OUT=$(cat "$TMP_ROOT/out")
  ERR=$(cat "$TMP_ROOT/err")
}
expect_rc() { [ "$RC" = "$1" ] || fail "$2: exit status $RC, wanted $1 (stderr: $ERR)"; }
has() { grep -qxF -- "$2" <<<"$1" || fail "missing line: $2"; }

run "$BUILD/dunecell" --help
expect_rc 0 "dunecell --help"
[ -z "$ERR" ] || fail "dunecell --help wrote to stderr: $ERR"
first=$(head -n1 <<<"$OUT")
[ "$first" = 'Terminal sessions in sandboxes, shared with a browser. With no subcommand: run an agent (or a shell) in a sandbox with this directory as /workspace; flags: `dunecell --bash --help` shows them.' ] \
  || fail "launcher about text: $first"
has "$OUT" "Usage: dunecell [OPTIONS] <COMMAND>"
has "$OUT" "  start       Run the daemon in the foreground"
has "$OUT" "  ssh-proxy   ProxyCommand: dial a daemon's SSH server over QUIC and pipe it to stdio"
has "$OUT" "  help        Print this message or the help of the given subcommand(s)"
! grep -q 'sandbox-init\|sandbox-join' <<<"$OUT" || fail "hidden subcommands are listed"

run "$BUILD/dunecell" help start
expect_rc 0 "dunecell help start"
help_start=$OUT
run "$BUILD/dunecell" start --help
expect_rc 0 "dunecell start --help"
[ "$OUT" = "$help_start" ] || fail "help start and start --help differ"
has "$OUT" "Run the daemon in the foreground"
has "$OUT" "Usage: dunecell start [OPTIONS]"
grep -qF -- "--github-policy-module <FILE>  dunecell: a policy component (maplewick:ruletide/policy) to evaluate --github-policy with, instead of the one built into the binary" <<<"$OUT" \
  || fail "help of --github-policy-module"
grep -qF -- "--kvm                          dunecell: pass /dev/kvm into sessions" <<<"$OUT" || fail "help of --kvm"
! grep -q session-sandbox <<<"$OUT" || fail "hidden --session-sandbox is listed"

run "$BUILD/dunecell" --version
expect_rc 0 "dunecell --version"
[[ $OUT =~ ^dunecell\ 0\.0\.1\ \(([0-9a-f]{12}|unknown)\)$ ]] || fail "version: $OUT"

# Refused command lines end with status 2 and say why on stderr.
for line in "start --version" "kill 0x10" "new --cols 65536" "--bash --claude" "foo" "sandbox-join 12ab -- id"; do
  # shellcheck disable=SC2086
  run "$BUILD/dunecell" $line
  expect_rc 2 "dunecell $line"
  [ -z "$OUT" ] || fail "dunecell $line wrote to stdout"
  grep -q '^error: ' <<<"$ERR" || fail "dunecell $line: $ERR"
done
run "$BUILD/dunecell" --bash --help
expect_rc 0 "dunecell --bash --help"
has "$OUT" "Run an agent (or a shell) in a sandbox with this directory as /workspace"

# Without the launcher: no arguments print the help as a refusal.
run "$BUILD/ferrowlight"
expect_rc 2 "ferrowlight without arguments"
[ -z "$OUT" ] || fail "ferrowlight without arguments wrote to stdout"
has "$ERR" "Share terminal sessions with a browser over QUIC"
run "$BUILD/ferrowlight" ls extra
expect_rc 2 "ferrowlight ls extra"
has "$ERR" "error: unexpected argument 'extra' found"

# Failures after the parse: "Error: ..." and status 1.
run env -u HOME -u DUNECELL_HOME "$BUILD/dunecell" ls
expect_rc 1 "dunecell ls without HOME"
[ "$ERR" = "Error: HOME is not set" ] || fail "without HOME: $ERR"
run "$BUILD/dunecell" --home "$H" sandbox-init x
expect_rc 1 "sandbox-init after --home"
[ "$ERR" = "Error: sandbox-init and sandbox-join must be the first argument (no --home before them)" ] || fail "$ERR"
[ -d "$H" ] || fail "the state directory was not created"
[ "$(stat -c %a "$H")" = 700 ] || fail "state directory mode $(stat -c %a "$H")"

# Through the agent link: usage names the link, messages the program.
run "$BUILD/claudecell" --version
[[ $OUT == "dunecell 0.0.1 ("* ]] || fail "claudecell --version: $OUT"
run "$BUILD/claudecell" --bash --help
has "$OUT" "Usage: claudecell [OPTIONS] [-- <AGENT_ARGS>...]"
run env DUNECELL_HOME="$H" DUNECELL_SOCKET=/nonexistent "$BUILD/claudecell"
expect_rc 1 "claudecell inside a session"
[ "$ERR" = 'Error: already inside a sandboxed session; use `dunecell join <id>` to work in another one' ] || fail "$ERR"
# Without images the launcher flow fetches them first; with nothing serving
# the test images' address that fails, and no daemon is started.
mkdir -m 755 "$TMP_ROOT/bin"
ln -s "$BUILD/dunecell-test-images" "$TMP_ROOT/bin/claudecell"
for words in "" "--bash"; do
  run "$TMP_ROOT/bin/claudecell" --home "$H" $words
  expect_rc 1 "claudecell $words without images"
  grep -q '^\[dunecell\] first run: fetching the sandbox images' <<<"$ERR" || fail "claudecell $words: $ERR"
  grep -q '^Error: downloading image rootfs' <<<"$ERR" || fail "claudecell $words: $ERR"
  [ ! -e "$H/sock" ] || fail "claudecell $words started a daemon without images"
done
