#!/usr/bin/env bash
# Downloads a 1 GiB file from nginx on loopback with our HTTP client and with `curl -o /dev/null`
# in one run (best of five each) and prints the throughput ratio; the target is >= 0.9x curl.
# Usage: bench/net_bench.sh [build-dir]   (a release build; default build/release)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
binary=$build/tests/orvo_interop_tests
if [ ! -x "$binary" ]; then
  cmake --build "$build" --target orvo_interop_tests
fi
# Loopback only: the run happens in a private network namespace.
exec unshare -n bash -c "ip link set lo up; '$binary' --gtest_also_run_disabled_tests \
  --gtest_filter='WebGetNginx.DISABLED_DownloadOneGiBBesideCurl'" | grep -E '1 GiB|OK|FAILED|SKIPPED'
