#!/usr/bin/env bash
# Web-seed download throughput, ours beside libtorrent in one run: MiB (64 by default) from nginx
# as the only source, `orvo-fetch --web-only` (our "reliable-list" web seed) and python3-libtorrent
# (its url-list web seed, no tracker, no peers), both writing to /dev/shm. Each is timed from its
# first payload byte to its last verified piece. Three rounds, alternating; prints every round,
# the best of each side and our throughput as a ratio of libtorrent's. Ours runs twice a round:
# with one piece a request (the web-source set's default reserve) and with requests as large as
# libtorrent's (16 MiB, its urlseed_max_request_bytes), the reserve a skin sets through
# "ReliableSource_ReserveMaxPieces"; the ratio is given for both.
# Runs inside a private network namespace of its own (needs root).
# Usage: bench/webseed_vs_libtorrent.sh [build-dir] [MiB]   (default build/release, 64)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
mib=${2:-64}
if [ "${ORVO_WEBSEED_NS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root for its own network namespace" >&2; exit 1; }
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  mkdir -p "$top/build"
  cmake --build "$build" --target orvo-fetch -j 4 >"$top/build/bench-webseed.log" 2>&1 ||
    { tail -30 "$top/build/bench-webseed.log"; exit 1; }
  exec env ORVO_WEBSEED_NS=1 unshare -n -- "$0" "$build" "$mib"
fi
ip link set lo up
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null || { echo "python3-libtorrent missing" >&2; exit 1; }
nginx=/usr/sbin/nginx
[ -x $nginx ] || { echo "nginx missing" >&2; exit 1; }

work=/dev/shm/orvo-bench-webseed-$$
mkdir -p "$work/www/single" "$work/nginx/temp"
cleanup() {
  [ -f "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((mib * 1048576)) /dev/urandom >"$work/www/single/payload.bin"
port=8080
cat >"$work/nginx/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  default_type application/octet-stream;
  sendfile on;
  keepalive_timeout 30;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
$nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
base=http://127.0.0.1:$port/single/
/usr/bin/python3 "$top/bench/webseed_lt.py" make "$work/www/single/payload.bin" "$work/t.torrent" "$base" "$base"

piece=262144
reserve=$((16 * 1048576 / piece))
echo "$mib MiB from nginx as the only source; MB/s after the first byte"
printf '%-14s %6s %10s %10s\n' side round seconds "MB/s"
status=0
best_ours=0; best_reserve=0; best_lt=0
for round in 1 2 3; do
  for side in ours ours-reserve libtorrent; do
    rm -rf "$work/out" "$work/tmp"; mkdir -p "$work/out" "$work/tmp"
    if [ $side != libtorrent ]; then
      pieces=1
      [ $side = ours-reserve ] && pieces=$reserve
      output=$(TMPDIR=$work/tmp "$build/bench/orvo-fetch" --web-only --web-reserve $pieces --timeout-seconds 120 \
        "$work/t.torrent" "$work/out" 2>/dev/null) || { echo "orvo-fetch failed" >&2; status=1; continue; }
      read -r _ bytes total <<<"$(grep '^complete ' <<<"$output")"
      first=$(sed -n 's/.* first-byte \([0-9.]*\).*/\1/p' <<<"$output")
      seconds=$(echo "$total - $first" | bc -l)
      rate=$(echo "$bytes / $seconds / 1000000" | bc -l)
    else
      line=$(/usr/bin/python3 "$top/bench/webseed_lt.py" get "$work/t.torrent" "$work/out") ||
        { echo "libtorrent failed" >&2; status=1; continue; }
      read -r bytes seconds rate <<<"$line"
    fi
    cmp -s "$work/out/payload.bin" "$work/www/single/payload.bin" || { echo "$side: bytes differ" >&2; status=1; }
    printf '%-14s %6d %10.3f %10.1f\n' $side $round "$seconds" "$rate"
    case $side in
      ours) best_ours=$(echo "if ($rate > $best_ours) $rate else $best_ours" | bc -l) ;;
      ours-reserve) best_reserve=$(echo "if ($rate > $best_reserve) $rate else $best_reserve" | bc -l) ;;
      *) best_lt=$(echo "if ($rate > $best_lt) $rate else $best_lt" | bc -l) ;;
    esac
  done
done
if [ "$(echo "$best_lt > 0" | bc -l)" = 1 ]; then
  printf 'webseed %d MiB best: ours %.1f MB/s (%d pieces a request), libtorrent %.1f MB/s, ratio %.2fx\n' \
    "$mib" "$best_reserve" "$reserve" "$best_lt" "$(echo "$best_reserve / $best_lt" | bc -l)"
  printf 'webseed %d MiB best, one piece a request: ours %.1f MB/s, ratio %.2fx\n' \
    "$mib" "$best_ours" "$(echo "$best_ours / $best_lt" | bc -l)"
else
  echo "webseed: not measured"
fi
exit $status
