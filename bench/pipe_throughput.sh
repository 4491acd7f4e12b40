#!/bin/bash
# Throughput of a TCP pipe over the daemon's QUIC endpoint against plain
# loopback TCP from the same remote, in one run: the remote sends a file of
# MB megabytes and closes; each fetch hashes what it got. Interleaved rounds,
# best and median of each. Needs root and ip(8): the pipe's one destination
# is mapped to loopback in a network namespace of its own.
#
#   bench/pipe_throughput.sh [BUILD_DIR] [--rounds N] [--mb N]
set -eu
build=build
case "${1:-}" in --*|'') ;; *) build=$1; shift ;; esac
rounds=3 mb=100
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --mb) mb=$2; shift 2 ;;
    *) echo "usage: $0 [BUILD_DIR] [--rounds N] [--mb N]" >&2; exit 2 ;;
  esac
done
src=$(cd "$(dirname "$0")/.." && pwd)
fl=$(cd "$build" && pwd)/ferrowlight
probe=$(cd "$build" && pwd)/fl-probe
[ -x "$fl" ] && [ -x "$probe" ] || { echo "build the ferrowlight and fl-probe targets first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root for a network namespace" >&2; exit 1; }
host=claude.ai
ns=flbench$$
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null
  rm -rf "/etc/netns/$ns" "$tmp"
}
trap cleanup EXIT
ip netns add "$ns"
mkdir -p "/etc/netns/$ns"
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$host" >"/etc/netns/$ns/hosts"
ip -n "$ns" link set lo up
in_ns() { ip netns exec "$ns" "$@"; }

head -c $((mb << 20)) /dev/urandom >"$tmp/file"
want=$(sha256sum "$tmp/file" | cut -d' ' -f1)
# Started without a function around them, so each pid is the process itself.
ip netns exec "$ns" /usr/bin/python3 "$src/tests/e2e/helpers/pipe_remote.py" send 443 "$tmp/file" &
pids+=($!)
NO_COLOR=1 ip netns exec "$ns" "$fl" --home "$tmp/home" start >/dev/null 2>"$tmp/log" &
pids+=($!)
for _ in $(seq 200); do
  [ -S "$tmp/home/sock" ] && in_ns /usr/bin/python3 -c 'import socket; socket.create_connection(("127.0.0.1", 443), timeout=1)' 2>/dev/null && break
  sleep 0.05
done
in_ns "$fl" --home "$tmp/home" ticket >"$tmp/ticket"

# One fetch: its rate in MB/s, after checking the hash.
fetch() {
  local out got
  out=$("$@" || true)
  got=$(grep '^got ' <<<"$out" || true)
  set -- $got
  [ "${1:-} ${2:-} ${3:-}" = "got $((mb << 20)) $want" ] || { echo "bad fetch: $out" >&2; return 1; }
  echo "$5"
}
tcp=() pipe=()
for _ in $(seq "$rounds"); do
  r=$(fetch in_ns "$probe" fetch-tcp 127.0.0.1 443) || exit 1
  tcp+=("$r")
  r=$(fetch in_ns "$probe" fetch "$tmp/ticket" "$tmp/ticket" "$host" 443) || exit 1
  pipe+=("$r")
done
stats() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {printf "best %.1f median %.1f", v[NR], v[int((NR+1)/2)]}'; }
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo "$mb MB, $rounds rounds (MB/s)"
echo "loopback TCP:        $(stats "${tcp[@]}")"
echo "pipe over endpoint:  $(stats "${pipe[@]}")"
awk -v p="$(median "${pipe[@]}")" -v t="$(median "${tcp[@]}")" 'BEGIN {printf "pipe / TCP (medians): %.2f\n", p / t}'
