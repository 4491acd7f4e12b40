#!/bin/sh
# The terminal emulator against tmux on the same bytes, in the same run:
# vt_throughput feeds our emulator and saves its input; a detached tmux pane
# of the same size (120x40, 20000 lines of history) then cats that file.
#
# PAIRS rounds (default 3) take turns, ours then tmux's, for each stream;
# the median and the minimum of the rounds' ratios close each.
#
#   bench/vt_throughput_tmux.sh [BUILD_DIR] [MB] [PAIRS]
set -eu
build=${1:-build}
mb=${2:-50}
pairs=${3:-3}
bin="$build/bench/vt_throughput"
[ -x "$bin" ] || { echo "no $bin: build the vt_throughput target first" >&2; exit 1; }

dir=$(mktemp -d)
name="vt$$-bench"
cleanup() {
  tmux -L "$name" kill-server 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

# The pane times its own cat: from the first byte written to the last one
# taken by tmux, with nobody attached, so tmux parses but draws nothing.
# Prints tmux's MB/s for the file $1.
tmux_rate() {
  rm -f "$dir/time"
  tmux -L "$name" -f /dev/null start-server \; set -g history-limit 20000 \; \
    new-session -d -x 120 -y 40 \
    "stty -opost; s=\$(date +%s%N); cat '$1'; e=\$(date +%s%N); echo \$s \$e > '$dir/time'; tmux -L '$name' wait-for -S done; exec sleep 100000"
  timeout 600 tmux -L "$name" wait-for done
  read -r s e < "$dir/time"
  tmux -L "$name" kill-server 2>/dev/null || true
  echo "tmux: $mb MB in $(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.2f", (e - s) / 1e9 }') s = $(awk -v s="$s" -v e="$e" -v mb="$mb" 'BEGIN { printf "%.1f", mb / ((e - s) / 1e9) }') MB/s"
}
rate() { echo "$1" | sed -n 's/.*= \([0-9.]*\) MB\/s.*/\1/p'; }
compare() {
  echo "$1"
  echo "$2"
  awk -v a="$(rate "$1")" -v b="$(rate "$2")" 'BEGIN { printf "ratio vt/tmux: %.2f\n", a / b }'
}
# rounds LABEL [vt_throughput flags]: PAIRS pairs on one stream, then the
# medians and minima of our rate, tmux's and the ratio.
rounds() {
  label=$1; shift
  : >"$dir/ratios"
  for _ in $(seq "$pairs"); do
    ours=$("$bin" --mb "$mb" "$@" --write "$dir/stream.bin")
    theirs=$(tmux_rate "$dir/stream.bin")
    out=$(compare "$ours" "$theirs")
    echo "$out"
    printf '%s %s %s\n' "$(echo "$out" | awk '/^ratio/ { print $3 }')" "$(rate "$ours")" "$(rate "$theirs")" \
      >>"$dir/ratios"
  done
  awk -v label="$label" -v n="$pairs" '
    { r[NR] = $1; a[NR] = $2; b[NR] = $3 }
    function med(x,   i, j, t, m) { for (i = 1; i <= n; i++) m[i] = x[i]
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (m[j] < m[i]) { t = m[i]; m[i] = m[j]; m[j] = t }
      return n % 2 ? m[(n + 1) / 2] : (m[n / 2] + m[n / 2 + 1]) / 2 }
    function mn(x,   i, m) { m = x[1]; for (i = 2; i <= n; i++) if (x[i] < m) m = x[i]; return m }
    END { printf "%s, %d pairs: vt median %.1f min %.1f MB/s, tmux median %.1f min %.1f MB/s, ratio median %.2f min %.2f\n",
          label, n, med(a), mn(a), med(b), mn(b), med(r), mn(r) }' "$dir/ratios"
}

export LC_ALL=C.UTF-8
rounds mixed
# Plain ASCII alone: the same stream with every escape sequence taken out
# (a terminal-width ASCII line per line of it).
rounds "plain ASCII" --ascii

# Memory for 10,000 rows of 120-column history: our resident set's growth
# beside the tmux server's for the same rows.
"$bin" --history-memory --write "$dir/history.bin"
tmux -L "$name" -f /dev/null start-server \; set -g history-limit 20000 \; \
  new-session -d -x 120 -y 40 \
  "stty -opost; tmux -L '$name' wait-for go; cat '$dir/history.bin'; tmux -L '$name' wait-for -S done; exec sleep 100000"
pid=$(tmux -L "$name" display -p '#{pid}')
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
before=$(rss "$pid")
tmux -L "$name" wait-for -S go
timeout 600 tmux -L "$name" wait-for done
after=$(rss "$pid")
echo "tmux: $(tmux -L "$name" display -p '#{history_size}') rows of history, resident set grew by $((after - before)) KiB"
