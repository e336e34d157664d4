#!/usr/bin/env bash
# Whole downloads over a link with latency: orvo-fetch beside the python3-libtorrent stand-in
# (tests/interop/lt_fetch.py), in turns, from one libtorrent seed behind orvo-delay-link (two
# TUN devices that hold each packet half the round trip in each direction), at round trips of
# 0, 20 and 100 ms. Prints every run (wall MB/s, start-up to the first MiB, MB/s after it), the
# best of each side, the ratios (ours / libtorrent; target >= 1.0, start-up ratio <= 1.0) and,
# at each round trip, the share of the request pipeline's bound that ours reached (target >= 90 %).
# Usage: bench/fetch_rtt_vs_libtorrent.sh [build-dir] [MiB] [rounds] [RTT ms...]
#        (default build/release, 32, 2, 0 20 100)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
mib=${2:-32}
rounds=${3:-2}
shift $(($# < 3 ? $# : 3))
out=$top/build/bench-fetch-rtt
mkdir -p "$out"

[ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null || { echo "needs root for private network namespaces" >&2; exit 1; }
[ -c /dev/net/tun ] || { echo "no /dev/net/tun: the delaying link needs TUN devices" >&2; exit 1; }
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null || { echo "python3-libtorrent missing" >&2; exit 1; }
for tool in opentracker mktorrent nsenter; do
  command -v $tool >/dev/null || { echo "$tool missing" >&2; exit 1; }
done

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target orvo-fetch orvo-delay-link -j 4 >"$out/build.log" 2>&1 || { tail -30 "$out/build.log"; exit 1; }

work=$out/data-$$
[ -d /dev/shm ] && [ -w /dev/shm ] && work=/dev/shm/orvo-bench-fetch-rtt-$$
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

echo "ours: $build/bench/orvo-fetch; libtorrent: tests/interop/lt_fetch.py; seed: libtorrent high_performance_seed"
status=0
unshare -n /usr/bin/python3 "$top/bench/fetch_rtt_bench.py" "$(realpath "$build/bench/orvo-fetch")" \
  "$top/tests/interop/lt_fetch.py" "$top/tests/interop/swarm_lt.py" "$(realpath "$build/bench/orvo-delay-link")" \
  "$work" "$mib" "$rounds" "$@" || status=$?
rm -rf "$out/logs-last"; cp -r "$work/logs" "$out/logs-last" 2>/dev/null || true
exit $status
