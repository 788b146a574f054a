#!/bin/sh
# The live session's benchmark against velmo-sim (needs root): the accuracy
# of the live ping against the echo responders' programmed delays and the
# CPU of a running session with packet copies on. Writes build/bench/live.txt.
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build}
ninja -C "$build" -j3 live_e2e_test velmo-sim velmo-echo velmo-wg >/dev/null
mkdir -p "$build/bench"
LIVE_BENCH_OUT="$build/bench/live.txt" LIVE_E2E_SCENARIO="$root/tests/live_e2e/bench_scenario.json" \
  "$build/tests/live_e2e/live_e2e_test" --gtest_filter='LiveE2E.Benchmark*'
cat "$build/bench/live.txt"
