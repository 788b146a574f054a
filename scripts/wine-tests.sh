#!/usr/bin/env bash
# Runs the Windows test programs of a mingw-w64 build under wine64, each in a
# bounded time, in a wine prefix made fresh under the build folder.
# Usage: scripts/wine-tests.sh [build-windows]
# A wine that does not start is a failure, never a skip.
# Every test program (those under app/ too) runs with a 300 s bound and
# WINEDEBUG=-all and fails unless it ends with GoogleTest's "PASSED" line.
# The few cases wine cannot serve are left out by name below (skip), each
# with its reason. scripts/test.sh runs this after the Windows build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-windows}
build=$(cd "$build" && pwd)

wine=""
for w in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
  if [ -n "$w" ] && [ -x "$w" ]; then wine=$w; break; fi
done
if [ -z "$wine" ]; then
  echo "wine-tests: FAILED: no wine64 found (Debian package wine64, scripts/packages/windows.txt)" >&2
  exit 1
fi
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)

export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko prompts in the prefix
rm -rf "$WINEPREFIX"
stop_wine() {
  [ -n "$wineserver" ] || return 0
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
}
trap stop_wine EXIT

if ! timeout 180 "$wine" wineboot -i >"$build/wineboot.log" 2>&1; then
  echo "wine-tests: FAILED: wine did not start a prefix in $WINEPREFIX (see $build/wineboot.log)" >&2
  tail -5 "$build/wineboot.log" >&2 || true
  exit 1
fi
# Windows without a display: wine's null graphics driver, taken up once the
# prefix's processes have started again.
timeout 60 "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
# A test child that crashes on purpose ends at once: wine's own debugger,
# started for an unhandled fault, would wait with no one to see it.
aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
timeout 60 "$wine" reg add "$aedebug" /v Debugger /d 'cmd /c exit' /f >/dev/null 2>&1 || true
timeout 60 "$wine" reg add "$aedebug" /v Auto /d 1 /f >/dev/null 2>&1 || true
stop_wine
# One server for the whole run: a server left to exit between two test
# programs can refuse the next one as it goes ("wine client error ...
# Connection reset by peer"), most often on a busy machine.
[ -z "$wineserver" ] || "$wineserver" -p >/dev/null 2>&1 || true
# To a file, not a pipe: the prefix's services that this first program
# starts keep its output open while the server stays.
ok_log=$build/wine-ok.log
if ! timeout 60 "$wine" cmd /c echo wine-ok >"$ok_log" 2>&1 || ! out=$(<"$ok_log") || [[ "$out" != *wine-ok* ]]; then
  echo "wine-tests: FAILED: wine does not run programs: $out" >&2
  exit 1
fi

# Cases that cannot pass under wine, each with its reason; they still run on
# Linux.
declare -A skip=(
  [library_test]="-Steam.LibrariesOnceManifestsAndTools"  # wine has no directory symbolic links
  # wine's echo call refuses a request now and then ("Invalid parameter")
  # once some hundreds of echoes of closed handles are still owed
  [probe_test]="-WindowsDial.ICMPClosedWithEchoesInFlight"
  # wine's firewall takes rules and keeps none; wine reads a file's owner and
  # rights back from its Unix owner and mode, not as they were set; wine
  # makes no junctions
  [desktop_test]="-Firewall.TheDirectPathRuleIsNarrowAndGoesAgain:WindowsInstall.EveryFolderTheInstallMakesIsProtected:WindowsInstall.WhatAnotherLeftInATakenFolderGoes:WindowsInstall.AJunctionInThePathIsRefused"
)

mapfile -t tests < <(find "$build/src" "$build/app" -name '*_test.exe' 2>/dev/null | sort)
if [ ${#tests[@]} -eq 0 ]; then
  echo "wine-tests: FAILED: no test programs under $build/src (configure with -DVELMO_TESTS=ON)" >&2
  exit 1
fi
failed=()
for t in "${tests[@]}"; do
  name=$(basename "$t" .exe)
  log=$build/wine-$name.log
  args=(--gtest_color=no)
  if [ -n "${skip[$name]:-}" ]; then
    args+=("--gtest_filter=${skip[$name]}")
    echo "wine-tests: $name leaves out ${skip[$name]#-}"
  fi
  rc=0
  (cd "$(dirname "$t")" && timeout 300 "$wine" "$t" "${args[@]}") >"$log" 2>&1 || rc=$?
  if [ $rc -eq 0 ] && grep -q '^\[  PASSED  \]' "$log"; then
    echo "wine-tests: $name $(grep '^\[  PASSED  \]' "$log" | tail -1)"
  else
    [ $rc -eq 124 ] && echo "wine-tests: $name timed out" >&2
    echo "wine-tests: $name FAILED (exit $rc), last lines of $log:" >&2
    tail -30 "$log" >&2
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "wine-tests: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "wine-tests: ${#tests[@]} Windows test programs passed under wine"
