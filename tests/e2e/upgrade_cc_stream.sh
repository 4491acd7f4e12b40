# A control-mode client carried across two upgrades reads every byte of its
# panes as output: five sessions print a counter every 10 ms, and each
# pane's counter, read from its %output lines, has no gap and no number
# twice; the repaint after each hand-over shows no number the stream had
# not brought yet.
source "$(dirname "$0")/lib.bash"
PY=/usr/bin/python3
FL="$BUILD/ferrowlight"
H="$TMP_ROOT/home"
mkdir -p "$H"

"$FL" --home "$H" start >"$TMP_ROOT/out" 2>"$TMP_ROOT/err" &
DPID=$!
cleanup_hooks+=('kill -TERM $DPID 2>/dev/null; wait $DPID 2>/dev/null')
wait_for 30 "the daemon to answer" "$FL" --home "$H" ls
on_timeout() { tail -15 "$TMP_ROOT/err"; tail -c 600 "$TMP_ROOT/cc.err"; }

COUNTER='import sys, time
i = 0
while True:
    i += 1
    sys.stdout.write("n %d\n" % i)
    sys.stdout.flush()
    time.sleep(0.01)'
for n in 1 2 3 4 5; do "$FL" --home "$H" new --cols 80 --rows 24 -- "$PY" -c "$COUNTER" >/dev/null; done

mkfifo "$TMP_ROOT/in"
"$FL" --home "$H" cc <"$TMP_ROOT/in" >"$TMP_ROOT/cc.out" 2>"$TMP_ROOT/cc.err" &
CC=$!
cleanup_hooks+=('kill $CC 2>/dev/null')
exec 7>"$TMP_ROOT/in"
wait_for 20 "output of every pane" sh -c "[ \$(grep -o '^%output %[0-9]*' '$TMP_ROOT/cc.out' | sort -u | wc -l) = 5 ]"

for round in 1 2; do
  cp "$FL" "$TMP_ROOT/candidate$round"
  OUT=$("$FL" --home "$H" upgrade --exe "$TMP_ROOT/candidate$round" 2>"$TMP_ROOT/up$round.err") ||
    fail "upgrade $round failed: $(cat "$TMP_ROOT/up$round.err")"
  case "$OUT" in "upgraded to "*) ;; *) fail "upgrade $round said: $OUT" ;; esac
  wait_for 30 "the carried client after upgrade $round" \
    sh -c "[ \$(grep -c 'viewer [0-9]* resumed (control mode)' '$TMP_ROOT/err') -ge $round ]"
  # The counters go on past the hand-over before the next one.
  size=$(stat -c %s "$TMP_ROOT/cc.out")
  wait_for 20 "output after upgrade $round" sh -c "[ \$(stat -c %s '$TMP_ROOT/cc.out') -gt $((size + 20000)) ]"
done
echo >&7
exec 7>&-
wait_for 20 "the client to leave" sh -c "! kill -0 $CC 2>/dev/null"
grep -c 'viewer [0-9]* resumed (control mode)' "$TMP_ROOT/err" | grep -qx 2 || fail "the client was not carried twice"

"$PY" - "$TMP_ROOT/cc.out" <<'EOF' || fail "the carried stream is not whole"
import re, sys

def unescape(data):
    return re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8)]), data)

panes = {}
for line in open(sys.argv[1], "rb").read().split(b"\n"):
    m = re.match(rb"%output %(\d+) (.*)", line)
    if m:
        panes.setdefault(int(m.group(1)), []).append(unescape(m.group(2)))
bad = []
repaints = 0
for pane, chunks in sorted(panes.items()):
    stream, last = b"", 0
    for chunk in chunks:
        # A repaint begins with CAN; the counter lines are the rest.
        if chunk.startswith(b"\x18"):
            repaints += 1
            shown = [int(n) for n in re.findall(rb"n (\d+)", chunk)]
            if shown and max(shown) > last:
                bad.append(f"%{pane}: the repaint shows {max(shown)}, the stream had brought {last}")
            continue
        stream += chunk
        # The terminal can read a line's number before its line end (the
        # PTY turns "\n" into "\r\n" apart): a repaint may show it then.
        brought = re.findall(rb"n (\d+)", stream)
        if brought:
            last = max(last, max(int(n) for n in brought[-2:]))
    # The first line may have begun before the attach.
    numbers = [int(n) for n in re.findall(rb"n (\d+)\r\n", stream)][1:]
    for a, b in zip(numbers, numbers[1:]):
        if b != a + 1:
            bad.append(f"%{pane}: {b} follows {a}")
    if len(numbers) < 200:
        bad.append(f"%{pane}: only {len(numbers)} numbers")
if repaints < 10:
    bad.append(f"{repaints} repaints for five panes over two hand-overs")
for b in bad[:20]:
    print(b, file=sys.stderr)
sys.exit(1 if bad else 0)
EOF

kill -TERM "$DPID"
wait "$DPID" || true
echo ok
