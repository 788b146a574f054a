#!/usr/bin/env bash
# Runs the direct stack benchmark (root needed: namespaces and a TUN); the
# figures go to build/bench/direct.txt.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
ninja -C "$root/build" -j3 velmo-directbench >/dev/null
mkdir -p "$root/build/bench"
"$root/build/tools/velmo-directbench/velmo-directbench" "$root/build/bench/direct.txt"
