#!/usr/bin/env bash
# Benchmark of the window under Xvfb: time from the process start to the
# page's first paint and to its load, and resident memory with the page open
# (the program alone and with its web-view processes), over five runs.
# Figures go to build/bench/shell.txt. Needs root (the program relaunches
# itself through pkexec otherwise) and a built velmo target.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
velmo="$root/build/app/velmo/velmo"
out="$root/build/bench"
mkdir -p "$out"
work=$(mktemp -d)
n=$((150 + $$ % 100))
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done

ms_of() { date -d "$1" +%s%3N; }
paint=() load=() rss=() total=()
for run in 1 2 3 4 5; do
  home="$work/home$run"  # a first start each time: no web-view data yet
  mkdir -p "$home"
  log="$work/run$run.log"
  t0=$(date +%s%3N)
  env -i PATH=/usr/bin:/bin DISPLAY=":$n" HOME="$home" "$velmo" --portable >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do grep -q 'msg="page loaded"' "$log" && grep -q 'msg="first paint"' "$log" && break; sleep 0.05; done
  p=$(sed -n 's/^time=\([^ ]*\) level=INFO msg="first paint".*/\1/p' "$log")
  l=$(sed -n 's/^time=\([^ ]*\) level=INFO msg="page loaded".*/\1/p' "$log")
  [ -n "$p" ] && [ -n "$l" ] || { cat "$log" >&2; echo "bench: run $run did not paint" >&2; exit 1; }
  paint+=($(($(ms_of "$p") - t0)))
  load+=($(($(ms_of "$l") - t0)))
  sleep 2
  own=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  kids=$(ps --ppid "$pid" -o rss= | awk '{s += $1} END {print s + 0}')
  rss+=($((own / 1024)))
  total+=($(((own + kids) / 1024)))
  kill "$pid"; wait "$pid" 2>/dev/null || true
  pid=
done

median() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
worst() { printf '%s\n' "$@" | sort -n | tail -n1; }
{
  page="the window's test page"
  [ -f "$root/frontend/index.html" ] && page="frontend/"
  echo "window under Xvfb, page: $page, 5 first starts ($(date -u +%FT%TZ), $(nproc) CPUs, shared machine)"
  echo "start to first paint: median $(median "${paint[@]}") ms, worst $(worst "${paint[@]}") ms (${paint[*]})"
  echo "start to page loaded: median $(median "${load[@]}") ms, worst $(worst "${load[@]}") ms (${load[*]})"
  echo "resident memory, page open: program $(median "${rss[@]}") MiB, with web-view processes $(median "${total[@]}") MiB (medians)"
} | tee "$out/shell.txt"
