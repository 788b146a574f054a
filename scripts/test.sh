#!/usr/bin/env bash
# Builds everything and runs every test, then cross-builds the program and its
# tests for Windows and runs those under wine. Installs what it needs first.
# At the end, also when a step fails, it prints each step's wall time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

step_names=()
step_times=()
step=""
step_t0=0
begin() {
  finish
  step=$1
  step_t0=$SECONDS
}
finish() {
  [ -n "$step" ] || return 0
  step_names+=("$step")
  step_times+=($((SECONDS - step_t0)))
  step=""
}
print_times() {
  local rc=$? failed=$step i
  finish
  echo
  echo "step times (wall):"
  for i in "${!step_names[@]}"; do
    local mark=""
    if [ "$rc" -ne 0 ] && [ "${step_names[$i]}" = "$failed" ]; then mark="  FAILED"; fi
    printf '  %-16s %3d:%02d%s\n' "${step_names[$i]}" $((step_times[i] / 60)) $((step_times[i] % 60)) "$mark"
  done
  printf '  %-16s %3d:%02d\n' "total" $((SECONDS / 60)) $((SECONDS % 60))
  return "$rc"
}
trap print_times EXIT

begin setup
bash scripts/setup.sh

jobs=$(nproc)
# Each tree is built from scratch, so each target's files are compiled in
# combined units (VELMO_UNITY): the headers they share are parsed and their
# templates instantiated once per unit, not once per file.
begin build
# Optimised as released, without debug information: the tests need none and
# it is a good part of the build's time. The test files themselves at -O0,
# which takes a quarter off their compile time (-O1 a sixth); the code they
# test stays -O2.
# The packet-path packages' tests run under the sanitizers only (below):
# this tree leaves them out.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DVELMO_TEST_OPTIMIZE=-O0 -DVELMO_UNITY=ON \
  -DVELMO_TESTS_ELSEWHERE="$(bash scripts/sanitize.sh --packages)" >/dev/null
ninja -C build -j "$jobs"

# Windows: the portable packages and their tests, built with the mingw-w64
# toolchain; the tests run under wine64. Optimised lightly and without debug
# information, which takes about a third off the build.
begin "Windows build"
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVELMO_TESTS=ON \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" -DVELMO_UNITY=ON >/dev/null
ninja -C build-windows -j "$jobs"
echo "windows build: portable packages compiled"
begin "wine tests"
bash scripts/wine-tests.sh build-windows

# The packet and event-loop packages' tests under AddressSanitizer and UBSan.
# They run there only: the plain tree builds none of them but the split
# package's program, for its descriptor test.
begin "sanitizer tests"
VELMO_UNITY=ON bash scripts/sanitize.sh "$jobs"

# A short fuzzing run of the tunnel's receive path.
begin fuzzing
bash scripts/fuzz.sh 30

# Tests that build network namespaces need root; CI runs as root. Most of
# the tests' time is waiting (on their peers, namespaces and timers; the
# step used a few seconds of processor time a minute), so twice as many run
# as the machine has cores.
begin ctest
ctest --test-dir build --output-on-failure -j $((jobs * 2)) --timeout 900
begin "page tests"
bash frontend/test.sh  # the page: its pure modules under node, the page in Chromium
finish
