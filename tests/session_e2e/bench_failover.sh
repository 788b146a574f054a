#!/usr/bin/env bash
# Failover time of the connection session in the simulator: from the moment
# the session's edge goes silent to the first health probe answered through
# the other edge, over 20 failovers (VELMO_BENCH_FAILOVERS to change). Writes
# the median and the worst to build/bench/failover.txt. Needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VELMO_BUILD:-$root/build}
cd "$root"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" session_e2e_test
mkdir -p "$root/build/bench"
VELMO_BENCH_OUT="$root/build/bench/failover.txt" \
  "$build/tests/session_e2e/session_e2e_test" --gtest_also_run_disabled_tests --gtest_filter='*BenchFailover*'
cat "$root/build/bench/failover.txt"
