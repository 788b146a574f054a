#!/usr/bin/env bash
# Cost of the network trace (root needed for the part under load); the figures
# go to build/bench/learn.txt, nothing is asserted.
#
#   tools/learn-bench/bench.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build"
mkdir -p "$root/build/bench"
ninja -C "$build" -j2 velmo-learn-bench >/dev/null
"$build/tools/learn-bench/velmo-learn-bench" "$root/build/bench/learn.txt"
