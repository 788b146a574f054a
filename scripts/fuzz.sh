#!/usr/bin/env bash
# Builds the libFuzzer target of the tunnel's receive path with clang and runs
# it for a bounded time (seconds, default 30). A crash fails the script.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
secs=${1:-30}
# clang 16 reports an older concepts level than libstdc++'s <expected> asks for.
CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DVELMO_FUZZ=ON -DVELMO_TESTS=OFF -DVELMO_WERROR=OFF \
  "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L -fsanitize=fuzzer-no-link,address" >/dev/null
ninja -C build-fuzz wg_receive_fuzz
mkdir -p build-fuzz/corpus
build-fuzz/src/wg/wg_receive_fuzz -max_total_time="$secs" -print_final_stats=1 build-fuzz/corpus 2>&1 | tail -4
echo "fuzz: receive path ran ${secs}s without a finding"
