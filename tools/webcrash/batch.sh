#!/usr/bin/env bash
# Runs tools/webcrash/run.py RUNS times, PAR at a time, each in a window of
# its own on one virtual display, and prints "LABEL crashes/runs".
#   batch.sh LABEL RUNS PAR [run.py options...]
# Environment for WebKit (WEBKIT_*, GSK_RENDERER) passes through.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
label=$1 runs=$2 par=$3; shift 3
n=$((400 + $$ % 200))
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null' EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
out=$(mktemp -d /tmp/webcrash.XXXXXX)
for i in $(seq "$runs"); do
  while [ "$(jobs -rp | wc -l)" -ge $((par + 1)) ]; do sleep 0.5; done
  ( DISPLAY=":$n" "$here/run.py" "$@" >"$out/$i.log" 2>&1; echo $? >"$out/$i.rc" ) &
done
while [ "$(jobs -rp | wc -l)" -gt 1 ]; do sleep 1; done
crash=0 noboost=0
for i in $(seq "$runs"); do
  rc=$(cat "$out/$i.rc" 2>/dev/null || echo x)
  [ "$rc" = 3 ] && crash=$((crash + 1))
  [ "$rc" = 2 ] && noboost=$((noboost + 1))
done
echo "$label $crash/$((runs - noboost))${noboost:+ (no boost screen: $noboost)} logs=$out"
