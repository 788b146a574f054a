#!/usr/bin/env bash
# Allowed-prefixes benchmark: setting 40,000 prefixes on one peer of the
# device, as a typed change and as configuration text. Writes the figures to
# build/bench/allowedips.txt or to the path given.
#
#   tools/velmo-wg/bench_allowedips.sh [OUT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build/bench/allowedips.txt}
bin=$root/build/tools/velmo-wg/velmo-wg-allowedips-bench
[ -x "$bin" ] || { echo "bench: build velmo-wg-allowedips-bench first" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
"$bin" "${BENCH_PREFIXES:-40000}" "${BENCH_RUNS:-7}" | tee "$out"
