#!/usr/bin/env bash
# Builds everything and runs every test, then cross-builds the program and its
# tests for Windows and runs those under wine. Installs what it needs first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

jobs=$(nproc)
# Optimised as released, without debug information: the tests need none and
# it is a good part of the build's time.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" >/dev/null
ninja -C build -j "$jobs"

# Windows: the portable packages and their tests, built with the mingw-w64
# toolchain; the tests run under wine64. Optimised lightly and without debug
# information, which takes about a third off the build.
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVELMO_TESTS=ON \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" >/dev/null
ninja -C build-windows -j "$jobs"
echo "windows build: portable packages compiled"
bash scripts/wine-tests.sh build-windows

# A short fuzzing run of the tunnel's receive path.
bash scripts/fuzz.sh 30

# Tests that build network namespaces need root; CI runs as root.
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900
bash frontend/test.sh  # the page: its pure modules under node, the page in Chromium
