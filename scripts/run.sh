#!/usr/bin/env bash
# Builds the program and opens its window against the simulated service
# (tools/velmo-sim): the program runs inside the simulator's client network
# namespace with --api pointing at the simulator, so the sign-in, the edges
# and the tunnel are all played locally. With a display, sign in with any
# e-mail address and the code printed below; the window stays until it is
# closed.
#
#   bash scripts/run.sh [PROGRAM FLAGS...]     e.g. --debug
#   VELMO_SCENARIO=FILE bash scripts/run.sh    another scenario
#   VELMO_JOBS=N bash scripts/run.sh           build jobs (default: the cores)
#   VELMO_RUN_AS=USER bash scripts/run.sh      as root for USER, the window
#                                              as USER ("temp": an account of
#                                              the run's own; scripts/served.sh)
#
# Without a display the window opens under Xvfb; the script then prints the
# first seconds as the page itself saw them (the program's start, the window
# shown, the page's first frame with the boot overlay, its first frame with
# the gate or the ready page, from the program's log), saves a screenshot 8 s
# after that (VELMO_RUN_WAIT=SECONDS for another wait), prints its path and
# stops; scripts/realrun.sh plays a whole session through such a window.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "$(id -u)" -ne 0 ]; then
  # The simulator builds network namespaces and the program needs root for
  # its adapter and routes.
  exec sudo --preserve-env=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,XDG_RUNTIME_DIR,VELMO_SCENARIO,VELMO_JOBS,VELMO_RUN_WAIT,VELMO_RUN_AS bash "$0" "$@"
fi

echo "run: installing what is missing (scripts/setup.sh)"
bash scripts/setup.sh
bash scripts/build-program.sh

scenario=${VELMO_SCENARIO:-tools/velmo-sim/scenarios/two-edges.json}
code=$(sed -n 's/.*"login_code" *: *"\([0-9]*\)".*/\1/p' "$scenario" | head -n1)

out="$root/build/run"
mkdir -p "$out"
# The program keeps its per-user folder (state, sign-in, its log) under
# build/run, apart from the user's own copy.
# Run by root for root: a sudo's caller would otherwise be the user the
# program serves, with its folder in that user's home.
unset SUDO_UID SUDO_GID SUDO_USER
export XDG_CONFIG_HOME="$out/config"
applog="$XDG_CONFIG_HOME/Velmo/logs/velmo.log"
rm -f "$applog"
# Inside the namespace the simulator sets VELMO_SIM_API; the program gets it
# as --api, followed by this script's own arguments.
program=(sh -c 'exec "$0" --portable --api "$VELMO_SIM_API" "$@"' "$root/build/app/velmo/velmo" "$@")
. scripts/served.sh
trap served_cleanup EXIT

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run: scenario $scenario; sign in with any e-mail and the code ${code:-123456}; the window stays until you close it"
  exec ./build/tools/velmo-sim/velmo-sim --scenario "$scenario" --die-with-parent -- "${program[@]}"
fi

# No display: a virtual one of our own.
n=$((90 + $$ % 100))
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
echo "run: scenario $scenario; no display here, so the window opens under Xvfb (display :$n) for a screenshot"
Xvfb ":$n" -screen 0 1400x900x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
xvfb=$!
sim=
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  served_cleanup
}
trap cleanup EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
export DISPLAY=":$n"

log="$out/velmo.log"
./build/tools/velmo-sim/velmo-sim --scenario "$scenario" --die-with-parent -- "${program[@]}" >"$log" 2>&1 &
sim=$!
# The page says when its first frame with the gate (signed out) or the ready
# page (signed in) is drawn.
shown='msg="page shown" what=(gate|ready)'
for _ in $(seq 600); do
  grep -Eqs "$shown" "$applog" && break
  if ! kill -0 "$sim" 2>/dev/null; then
    cat "$log" >&2
    echo "run: the program ended before its page showed" >&2
    exit 1
  fi
  sleep 0.1
done
# Milliseconds from the program's first log line to the first line matching
# a pattern, or "—".
ms_of() { date -d "$1" +%s%3N; }
at() {
  local t
  t=$(grep -Em1 "$1" "$applog" | sed -n 's/^time=\([^ ]*\) .*/\1/p')
  if [ -n "$t" ]; then echo "+$(($(ms_of "$t") - start)) ms"; else echo "—"; fi
}
first=$(head -n1 "$applog" | sed -n 's/^time=\([^ ]*\) .*/\1/p')
if [ -n "$first" ]; then
  start=$(ms_of "$first")
  echo "run: first seconds: start → window shown $(at 'msg="window open"') → overlay $(at 'msg="page shown" what=overlay') → $(grep -Eom1 "$shown" "$applog" | sed 's/.*what=//') $(at "$shown")"
fi
sleep "${VELMO_RUN_WAIT:-8}"  # let the page finish its first checks
./build/tools/velmo-shot/velmo-shot "$out/window.png" || true
grep -E 'velmo-sim: ready' "$log" || true
grep -E 'msg=' "$applog" | head -n 20 || true
echo "run: ran under Xvfb (display :$n), which nobody sees, and stopped after its screenshot:"
echo "run:   screenshot $out/window.png"
echo "run:   program log $applog, simulator log $log"
echo "run: to sign in and play a session through the window, with a screenshot of each step: bash scripts/realrun.sh"
echo "run: on a machine with a display, this script keeps the window open until you close it"
