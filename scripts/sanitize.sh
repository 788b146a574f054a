#!/usr/bin/env bash
# Builds the tests of the packages that parse packets and run event loops with
# AddressSanitizer and UBSan, and runs them. Only those test programs and what
# they link are compiled (build-asan), not the whole tree: each package's
# test programs (its rooms' too), whose tests carry the package as a label.
# A finding fails the test that hit it, and with it the script.
# Usage: scripts/sanitize.sh [jobs]; VELMO_UNITY=ON compiles each target's
# files in combined units. scripts/sanitize.sh --packages prints those
# packages as a CMake list: scripts/test.sh runs their tests here only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
packages=(split wg antiloss procnet transport)
regex="^($(IFS='|'; echo "${packages[*]}"))\$"
if [ "${1:-}" = "--packages" ]; then
  (IFS=';'; echo "${packages[*]}")
  exit 0
fi
jobs=${1:-$(nproc)}

# Lightly optimised, with line tables so that a report names the source line.
cmake -S . -B build-asan -G Ninja -DVELMO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DVELMO_UNITY="${VELMO_UNITY:-OFF}" >/dev/null
ninja -C build-asan -j "$jobs" "${packages[@]/%/_tests}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 -L "$regex"
