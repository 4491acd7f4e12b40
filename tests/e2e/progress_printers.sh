# The first run's progress printers on recorded output (tests/e2e/recorded,
# "SECONDS<TAB>LINE"): debootstrap's packages fetched and unpacked as counts
# and bytes, apt's downloads against their total, the build as [n/total];
# each with its time, a line at least every 10 s, the tool's errors passed
# on whole, and on a terminal one line rewritten in place.
source "$(dirname "$0")/lib.bash"
P="$FERROWLIGHT_SOURCE_DIR/scripts/progress"
R="$FERROWLIGHT_SOURCE_DIR/tests/e2e/recorded"
# The archives debootstrap fetched, at their recorded sizes, where they lie
# when it says "Validating": in partial/ (it moves each once checked).
ARCH=$TMP_ROOT/archives
mkdir -p "$ARCH/partial"
while read -r name size; do truncate -s "$size" "$ARCH/partial/$name"; done <"$R/debootstrap-sizes.txt"

# expect <what> <expected stderr> <command...>: stderr as expected, nothing on stdout.
expect() {
  local what=$1 want=$2; shift 2
  "$@" >"$TMP_ROOT/out" 2>"$TMP_ROOT/err" || fail "$what: exit status $?"
  [ ! -s "$TMP_ROOT/out" ] || fail "$what: wrote to stdout: $(cat "$TMP_ROOT/out")"
  [ "$(cat "$TMP_ROOT/err")" = "$want" ] || fail "$what: got
$(cat "$TMP_ROOT/err")
wanted
$want"
}

expect "debootstrap" "\
[images] debootstrap bookworm: 0 packages fetched (0 B), 0 unpacked (0 B), 0 configured, 0s
[images] debootstrap bookworm: 5 packages fetched (3.0 MB), 0 unpacked (0 B), 0 configured, 10s
[images] debootstrap bookworm: 14 packages fetched (13.1 MB), 0 unpacked (0 B), 0 configured, 20s
[images] debootstrap bookworm: 14 packages fetched (13.1 MB), 2 unpacked (1.4 MB), 0 configured, 30s
[images] debootstrap bookworm: 14 packages fetched (13.1 MB), 9 unpacked (6.2 MB), 0 configured, 40s
[images] debootstrap bookworm: 14 packages fetched (13.1 MB), 14 unpacked (13.1 MB), 4 configured, 50s
[images] debootstrap bookworm: 14 packages fetched (13.1 MB), 14 unpacked (13.1 MB), 14 configured, 58s" \
  "$P" debootstrap "[images] debootstrap bookworm" --dir "$ARCH" --log "$TMP_ROOT/debootstrap.log" --replay \
  <"$R/debootstrap.txt"
# The whole output is kept for a failure's report.
cmp -s <(cut -f2- "$R/debootstrap.txt") "$TMP_ROOT/debootstrap.log" || fail "the log is not debootstrap's output"

expect "apt download" "\
[images] download: 1/6 packages, 287.0 kB, 3s
[images] download: 4/6 packages, 9.2 MB, 13s
[images] download: 6/6 packages, 29.5 MB, 18s" \
  "$P" apt "[images] download" --total 6 --replay <"$R/apt-download.txt"

# A compiler's error is passed on whole between the status lines.
expect "ninja" "\
run: building the program: [1/980], 0s
run: building the program: [3/980], 10s
run: building the program: [5/980], 20s
run: building the program: [5/980], 30s
/work/src/session/pty.cpp:12:3: error: 'oops' was not declared in this scope
run: building the program: [5/980], 30s
run: building the program: [6/980], 31s" \
  "$P" ninja "run: building the program" --replay <"$R/ninja.txt"

# On a terminal: every status starts with a carriage return and wipes the
# rest of the line, a new one at least every second; an error line wipes
# the status before it; the last status ends the line.
"$P" ninja "run: building the program" --replay --tty <"$R/ninja.txt" 2>"$TMP_ROOT/tty"
for want in $'\rrun: building the program: [1/980], 0s\e[K\rrun: building the program: [1/980], 1s\e[K' \
            $'\r\e[K/work/src/session/pty.cpp:12:3: error: \'oops\' was not declared in this scope\n' \
            $'[6/980], 31s\e[K\n'; do
  grep -qF -- "$want" "$TMP_ROOT/tty" || fail "terminal form lacks $(printf %q "$want"): $(od -c "$TMP_ROOT/tty" | tail -5)"
done
[ "$(tr -cd '\n' <"$TMP_ROOT/tty" | wc -c)" = 2 ] || fail "terminal form: more lines than the error and the end"
[ "$(tail -c 1 "$TMP_ROOT/tty" | od -An -c | tr -d ' ')" = '\n' ] || fail "terminal form does not end its line"

# Stages under way, with their times.
M=$TMP_ROOT/running
mkdir -p "$M"
now=$(date +%s)
echo $((now - 75)) >"$M/tree nodejs"
echo $((now - 5)) >"$M/pack rootfs"
"$P" running "[images] under way" --dir "$M" --once 2>"$TMP_ROOT/err"
# (the times may have moved on a loaded machine)
grep -Eqx '\[images\] under way: pack rootfs [5-9]s, tree nodejs 1m(1[5-9]|2[0-9])s' "$TMP_ROOT/err" ||
  fail "running: $(cat "$TMP_ROOT/err")"
