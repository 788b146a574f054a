#!/usr/bin/env bash
# Builds the program, the simulator and the screenshot tool into build/
# (configured once, optimised with debug information, in combined units),
# for scripts/run.sh and scripts/realrun.sh. The build's progress is one line
# that moves (on a terminal; elsewhere a line each tenth of the way); its
# whole output goes to build/program-build.log, whose end is printed when the
# build fails.
#
#   VELMO_JOBS=N   parallel jobs (default: this machine's cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

jobs=${VELMO_JOBS:-$(nproc)}
mkdir -p build
log=build/program-build.log
: >"$log"
t0=$SECONDS
if [ ! -f build/build.ninja ]; then
  echo "build: configuring build/"
  if ! cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_UNITY=ON >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    exit 1
  fi
fi

cols=$(tput cols 2>/dev/null || echo 100)
[ "$cols" -gt 20 ] || cols=100
tty=0
[ -t 1 ] && tty=1
shown=-1
set +e
NINJA_STATUS='[%f/%t] ' ninja -C build -j "$jobs" velmo velmo-sim velmo-shot 2>&1 | {
  while IFS= read -r l; do
    printf '%s\n' "$l" >>"$log"
    [[ $l =~ ^\[([0-9]+)/([0-9]+)\]\ (Building\ [A-Z]+\ object\ )?(.*)$ ]] || continue
    done_=${BASH_REMATCH[1]} all=${BASH_REMATCH[2]}
    text="build: [$done_/$all] ${BASH_REMATCH[4]}"
    if [ "$tty" = 1 ]; then
      printf '\r\033[K%s' "${text:0:$((cols - 1))}"
    elif [ $((done_ * 10 / all)) -gt "$shown" ]; then
      shown=$((done_ * 10 / all))
      echo "build: [$done_/$all] $((done_ * 100 / all)) %"
    fi
  done
}
rc=${PIPESTATUS[0]}
set -e
[ "$tty" = 1 ] && printf '\r\033[K'
if [ "$rc" -ne 0 ]; then
  echo "build: failed; the end of $log:" >&2
  grep -v '^\[[0-9]*/[0-9]*\] ' "$log" | tail -n 40 >&2
  exit "$rc"
fi
echo "build: done in $((SECONDS - t0)) s with $jobs jobs (output in $log)"
