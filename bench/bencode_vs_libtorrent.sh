#!/usr/bin/env bash
# Times our bencode parse beside libtorrent's bdecode on the same inputs (a metainfo file of
# 100,000 files and a 50 MB document), parse alone and parse plus a walk of every node, and
# prints our speed as a ratio of libtorrent's. Needs libtorrent-rasterbar-dev.
# Usage: bench/bencode_vs_libtorrent.sh [build-dir]   (default build/release, built here)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
out=$top/build/bench-bencode
mkdir -p "$out"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target orvo_engine -j 8 >"$out/build.log" 2>&1 || { tail -30 "$out/build.log"; exit 1; }

g++ -O2 -std=c++20 -I"$top" "$top/bench/bencode_ours.cpp" -o "$out/bencode_ours" \
  "$build/BASE/liborvo_engine.a" "$build/liborvo_runtime.a" "$build/liborvo_platform.a" -lpthread
g++ -O2 -std=c++20 -I"$top" "$top/bench/bencode_libtorrent.cpp" -o "$out/bencode_libtorrent" \
  $(pkg-config --cflags --libs libtorrent-rasterbar)

"$out/bencode_ours" >"$out/ours.txt"
"$out/bencode_libtorrent" >"$out/libtorrent.txt"

printf '%-26s %12s %12s %8s\n' input "ours MB/s" "lt MB/s" ratio
awk 'NR == FNR { ours[$1] = $2; order[++n] = $1; next } { theirs[$1] = $2 }
  END { for (i = 1; i <= n; i++) { k = order[i]
          printf "%-26s %12.1f %12.1f %7.2fx\n", k, ours[k], theirs[k], ours[k] / theirs[k] } }' \
  "$out/ours.txt" "$out/libtorrent.txt"
