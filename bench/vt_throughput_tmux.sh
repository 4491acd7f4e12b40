#!/bin/sh
# The terminal emulator against tmux on the same bytes, in the same run:
# vt_throughput feeds our emulator and saves its input; a detached tmux pane
# of the same size (120x40, 20000 lines of history) then cats that file.
#
#   bench/vt_throughput_tmux.sh [BUILD_DIR] [MB]
set -eu
build=${1:-build}
mb=${2:-50}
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

export LC_ALL=C.UTF-8
ours=$("$bin" --mb "$mb" --write "$dir/out.bin")
compare "$ours" "$(tmux_rate "$dir/out.bin")"

# Plain ASCII alone: the same stream with every escape sequence taken out
# (a terminal-width ASCII line per line of it).
ours=$("$bin" --mb "$mb" --ascii --write "$dir/ascii.bin")
compare "$ours" "$(tmux_rate "$dir/ascii.bin")"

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
