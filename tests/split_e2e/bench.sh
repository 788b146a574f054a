#!/usr/bin/env bash
# Split mode in the simulator: a picked program's pings through the tunnel at
# 100 a second, idle and while an unpicked program moves bulk data, through
# the system stack and past it, in alternating rounds (VELMO_BENCH_ROUNDS,
# default 5, of VELMO_BENCH_PINGS echoes per kind, default 1000), and many
# direct TCP connections held open at once (VELMO_BENCH_CONNS, default 10000)
# with the memory each costs this process. VELMO_BENCH_FILTER picks the
# benchmarks (a gtest filter, default all). VELMO_BENCH_LINK_RATE (e.g.
# 1gbit, 5gbit) shapes the client's link to the hub to that rate both ways for
# the ping benchmark; unset, the veth runs unshaped. Writes
# build/bench/split_session.txt. Needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VELMO_BUILD:-$root/build}
cd "$root"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j2 split_e2e_test
mkdir -p "$root/build/bench"
out="$root/build/bench/split_session.txt"
load() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"; }
link=${VELMO_BENCH_LINK_RATE:-}
{ echo "split session benchmark, $(date -u +%FT%TZ), $(load), link ${link:-unshaped}"; echo; } >"$out"
VELMO_BENCH_OUT="$out" VELMO_BENCH_LINK_RATE="$link" \
  "$build/tests/split_e2e/split_e2e_test" --gtest_also_run_disabled_tests --gtest_filter="${VELMO_BENCH_FILTER:-*Bench*}"
echo "done $(date -u +%FT%TZ), $(load)" >>"$out"
cat "$out"
