#!/usr/bin/env bash
# Peer-wire throughput on loopback, ours beside libtorrent in one run, plain and with RC4.
# Ours: BYTES of 16 KiB piece messages from one of our message streams to another over one TCP
# connection (the stream layer, not two full peer connections). libtorrent: a seed and a leecher
# session (high-performance seed settings, DHT/LSD/UPnP/NAT-PMP/PEX off, 127.0.0.11 and .12)
# moving a payload of the same size, timed from the leecher's first payload byte to its last;
# for RC4 both force MSE with RC4 only. Three rounds each, alternating; prints every round, the
# best of each side and our throughput as a ratio of libtorrent's.
# Runs inside a private network namespace when it can (root), else on 127.0.0.x.
# Usage: bench/wire_vs_libtorrent.sh [build-dir] [MiB]   (default build/release, 256)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
mib=${2:-256}
bytes=$((mib * 1048576))
out=$top/build/bench-wire
mkdir -p "$out"
# The payload lives in memory when it can, so neither side waits on the disk.
work=$out/data
[ -d /dev/shm ] && [ -w /dev/shm ] && work=/dev/shm/orvo-bench-wire-$$
mkdir -p "$work"
trap 'rm -rf "/dev/shm/orvo-bench-wire-$$"' EXIT

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target wire_bench -j 4 >"$out/build.log" 2>&1 || { tail -30 "$out/build.log"; exit 1; }
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null || { echo "python3-libtorrent missing" >&2; exit 1; }

run() {
  if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up; exec "$@"' round "$@"
  else
    "$@"
  fi
}

echo "ours: message stream to message stream over one TCP connection; libtorrent: seed session to leecher session"
printf '%-11s %-6s %6s %10s %10s\n' side mode round seconds "MB/s"
status=0
for mode in plain rc4; do
  best_ours=0; best_lt=0
  for round in 1 2 3; do
    for side in ours libtorrent; do
      if [ $side = ours ]; then
        line=$(run "$build/bench/wire_bench" --wire-mode=$mode --wire-bytes=$bytes) || { status=1; continue; }
      else
        line=$(run /usr/bin/python3 "$top/bench/wire_libtorrent.py" $mode $bytes "$work") || { status=1; continue; }
        case "$line" in
          *encrypted=1) [ $mode = rc4 ] || { echo "libtorrent pair encrypted in plain mode" >&2; status=1; } ;;
          *) [ $mode = plain ] || { echo "libtorrent pair not RC4-encrypted in rc4 mode" >&2; status=1; } ;;
        esac
      fi
      read -r _ _ _ seconds rate _ <<<"$line"
      printf '%-11s %-6s %6d %10.3f %10.1f\n' $side $mode $round "$seconds" "$rate"
      if [ $side = ours ]; then
        best_ours=$(echo "if ($rate > $best_ours) $rate else $best_ours" | bc -l)
      else
        best_lt=$(echo "if ($rate > $best_lt) $rate else $best_lt" | bc -l)
      fi
    done
  done
  if [ "$(echo "$best_lt > 0" | bc -l)" = 1 ]; then
    printf 'wire %-5s %d MiB best: ours %.1f MB/s, libtorrent %.1f MB/s, ratio %.2fx\n' \
      $mode "$mib" "$best_ours" "$best_lt" "$(echo "$best_ours / $best_lt" | bc -l)"
  else
    printf 'wire %-5s: not measured\n' $mode
  fi
done
exit $status
