#!/usr/bin/env bash
# Split mode in the simulator: a picked program's pings through the tunnel at
# 100 a second, idle and while an unpicked program moves bulk data through the
# system stack (VELMO_BENCH_PINGS, default 1000), and many direct TCP
# connections held open at once (VELMO_BENCH_CONNS, default 10000) with the
# memory each costs this process. Writes build/bench/split_session.txt. Needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VELMO_BUILD:-$root/build}
cd "$root"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j3 split_e2e_test
mkdir -p "$root/build/bench"
out="$root/build/bench/split_session.txt"
{ echo "split session benchmark, $(date -u +%FT%TZ), load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"; echo; } >"$out"
VELMO_BENCH_OUT="$out" \
  "$build/tests/split_e2e/split_e2e_test" --gtest_also_run_disabled_tests --gtest_filter='*Bench*'
cat "$out"
