#!/usr/bin/env bash
# Whole downloads, orvo-fetch beside the python3-libtorrent stand-in (tests/interop/lt_fetch.py)
# in one run and one private namespace: both leech the same payload from one high-performance
# libtorrent seed, in turns, each into a fresh folder from a fresh address; plain, then with the
# seed forcing RC4; then each seeds its copy to a fresh libtorrent leecher. Prints every run
# (wall and after-first-byte MB/s, peak resident memory), the best of each side and the ratios
# (ours / libtorrent; target >= 1.0). Every copy is checked against the payload.
# Usage: bench/fetch_vs_libtorrent.sh [build-dir] [MiB] [rounds]   (default build/release, 512, 3)
# ORVO_FETCH=path runs another fetcher as "ours" (ORVO_FETCH=tests/interop/lt_fetch.py: ratio ~1).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
mib=${2:-512}
rounds=${3:-3}
out=$top/build/bench-fetch
mkdir -p "$out"

[ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null || { echo "needs root for a private network namespace" >&2; exit 1; }
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null || { echo "python3-libtorrent missing" >&2; exit 1; }
for tool in opentracker mktorrent; do
  command -v $tool >/dev/null || { echo "$tool missing" >&2; exit 1; }
done

fetcher=${ORVO_FETCH:-}
if [ -z "$fetcher" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" --target orvo-fetch -j 4 >"$out/build.log" 2>&1 || { tail -30 "$out/build.log"; exit 1; }
  fetcher=$build/bench/orvo-fetch
fi
fetcher=$(realpath "$fetcher")

# Payload, copies and downloads live in memory when they can, so no side waits on the disk.
work=$out/data-$$
[ -d /dev/shm ] && [ -w /dev/shm ] && work=/dev/shm/orvo-bench-fetch-$$
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

echo "ours: $fetcher; libtorrent: tests/interop/lt_fetch.py; seed: libtorrent high_performance_seed"
status=0
unshare -n /usr/bin/python3 "$top/bench/fetch_bench.py" "$fetcher" "$top/tests/interop/lt_fetch.py" \
  "$top/tests/interop/swarm_lt.py" "$work" "$mib" "$rounds" || status=$?
rm -rf "$out/logs-last"; cp -r "$work/logs" "$out/logs-last" 2>/dev/null || true
exit $status
