#!/usr/bin/env bash
# Runs the split device benchmark (root needed for the table refresh part);
# the figures go to build/bench/split.txt.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
ninja -C "$root/build" -j3 velmo-splitbench >/dev/null
mkdir -p "$root/build/bench"
"$root/build/tools/velmo-splitbench/velmo-splitbench" "$root/build/bench/split.txt"
