#!/usr/bin/env bash
# The packet-copy layer's benchmark: builds the shim and the benchmark in
# their own build directory and writes the figures to build/bench/antiloss.txt
# (tunnel runs need root for network namespaces; about two minutes).
# Extra arguments go to velmo-antiloss-bench (--seconds, --rate, --loss).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cmake -S . -B build-antiloss -G Ninja >/dev/null
ninja -C build-antiloss velmo-shim velmo-antiloss-bench
mkdir -p build/bench
./build-antiloss/tools/velmo-shim/velmo-antiloss-bench --out build/bench/antiloss.txt "$@"
