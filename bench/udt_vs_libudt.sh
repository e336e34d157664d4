#!/usr/bin/env bash
# Loopback throughput of one UDT connection, ours against ours beside the UDT library
# (libudt-dev) against itself, in the same run: 256 MiB uploaded and its hash echoed, three
# rounds each, alternating. Prints MB/s and CPU seconds per GB (both processes) per round,
# the best round of each side and our throughput as a ratio of the library's.
# Runs inside a private network namespace when it can (root), else on 127.0.0.1.
# Usage: bench/udt_vs_libudt.sh [build-dir] [MiB]   (default build/release, 256)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
mib=${2:-256}
out=$top/build/bench-udt
mkdir -p "$out"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target orvo_udt -j 8 >"$out/build.log" 2>&1 || { tail -30 "$out/build.log"; exit 1; }
g++ -O2 -std=c++20 -I"$top" "$top/bench/udt_ours.cpp" -o "$out/udt_ours" \
  "$build/udt/liborvo_udt.a" "$build/net/liborvo_net.a" "$build/liborvo_runtime.a" "$build/liborvo_platform.a" -lpthread
g++ -O2 -std=c++17 "$top/tests/interop/udt_peer/udt_peer.cpp" -o "$out/udt_libudt" -ludt -lpthread

cat >"$out/round.sh" <<'ROUND'
#!/usr/bin/env bash
# round.sh PROGRAM MIB: one upload between two processes of PROGRAM; prints "seconds cpu".
set -euo pipefail
program=$1; mib=$2; dir=$(dirname "$program")
ip link set lo up 2>/dev/null || true
"$program" server-upload >"$dir/server.txt" 2>&1 &
server=$!
for _ in $(seq 100); do grep -q '^PORT' "$dir/server.txt" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/^PORT/ { print $2 }' "$dir/server.txt")
client=$("$program" client-upload "$port" "$mib")
wait $server || true
read -r _ _ seconds ccpu <<<"$client"
scpu=$(awk '/^OK/ { print $4 }' "$dir/server.txt")
echo "$seconds $(echo "$ccpu + $scpu" | bc -l)"
ROUND
chmod +x "$out/round.sh"
run() { if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then unshare -n "$out/round.sh" "$@"; else "$out/round.sh" "$@"; fi; }

printf '%-8s %6s %10s %14s\n' side round "MB/s" "CPU s per GB"
best_ours=0; best_lib=0
for round in 1 2 3; do
  for side in ours libudt; do
    program=$out/udt_ours; [ $side = libudt ] && program=$out/udt_libudt
    read -r seconds cpu <<<"$(run "$program" "$mib")"
    rate=$(echo "$mib * 1.048576 / $seconds" | bc -l)
    pergb=$(echo "$cpu / ($mib * 1.048576 / 1000)" | bc -l)
    printf '%-8s %6d %10.1f %14.2f\n' $side $round "$rate" "$pergb"
    if [ $side = ours ]; then
      best_ours=$(echo "if ($rate > $best_ours) $rate else $best_ours" | bc -l)
    else
      best_lib=$(echo "if ($rate > $best_lib) $rate else $best_lib" | bc -l)
    fi
  done
done
printf 'best: ours %.1f MB/s, libudt %.1f MB/s, ratio %.2fx\n' "$best_ours" "$best_lib" "$(echo "$best_ours / $best_lib" | bc -l)"
