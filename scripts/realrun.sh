#!/usr/bin/env bash
# Drives the real program's window the way a user would, against the
# simulated service (tools/velmo-sim), on a virtual display of its own:
# signs in with the scenario's code, opens the Play screen, chooses a region,
# starts, watches the boost screen fill with live samples, stops, reads the
# summary, then adds a program on the main screen and powers it on. Clicks and
# keys go through xdotool into the window; a screenshot of each step goes to
# build/shots/real-*.png, and the run ends with a list of what it saw go wrong
# (a web view that ended, a step whose screen did not change).
#
#   bash scripts/realrun.sh                    the default scenario
#   VELMO_SCENARIO=FILE bash scripts/realrun.sh
#   VELMO_RUN_AS=USER bash scripts/realrun.sh  as root for USER, the window as
#                        USER ("temp": an account of the run's own); the run
#                        then ends by killing the window's process in a live
#                        session, and checks that the program disconnected
#
# The clicks are at places in the window's 1280×800 layout, measured on the
# screenshots; a change of the page's layout may need them measured again.
# Not part of CI: it needs root, a built program and about two minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=VELMO_SCENARIO,VELMO_JOBS,VELMO_RUN_AS bash "$0" "$@"
fi

bash scripts/setup.sh
bash scripts/build-program.sh

scenario=${VELMO_SCENARIO:-tools/velmo-sim/scenarios/two-edges.json}
code=$(sed -n 's/.*"login_code" *: *"\([0-9]*\)".*/\1/p' "$scenario" | head -n1)
code=${code:-123456}

out="$root/build/realrun"
shots="$root/build/shots"
rm -rf "$out"
mkdir -p "$out" "$shots"
rm -f "$shots"/real-*.png
# Run by root for root: a sudo's caller would otherwise be the user the
# program serves, with its folder in that user's home.
unset SUDO_UID SUDO_GID SUDO_USER
export XDG_CONFIG_HOME="$out/config"
applog="$XDG_CONFIG_HOME/Velmo/logs/velmo.log"
simlog="$out/sim.log"
record="$out/requests.jsonl"
program=(sh -c 'exec "$0" --portable --api "$VELMO_SIM_API" "$@"' "$root/build/app/velmo/velmo" "$@")
. scripts/served.sh
trap served_cleanup EXIT

n=$((150 + $$ % 100))
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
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

./build/tools/velmo-sim/velmo-sim --scenario "$scenario" --record "$record" --die-with-parent -- "${program[@]}" >"$simlog" 2>&1 &
sim=$!
for _ in $(seq 600); do
  grep -qs 'msg="first paint"' "$applog" && break
  if ! kill -0 "$sim" 2>/dev/null; then
    cat "$simlog" >&2
    echo "realrun: the program ended before its window painted" >&2
    exit 1
  fi
  sleep 0.1
done
sleep 7 # the boot's checks

# The window's top left corner on the screen: the largest visible window
# named Velmo.
wx=0 wy=0 best=0
for w in $(xdotool search --onlyvisible --name '^Velmo$' 2>/dev/null); do
  eval "$(xdotool getwindowgeometry --shell "$w")"
  if [ $((WIDTH * HEIGHT)) -gt "$best" ]; then best=$((WIDTH * HEIGHT)) wx=$X wy=$Y; fi
done
echo "realrun: window at $wx,$wy on display :$n"

faults=()
shot() { # shot NAME: saves build/shots/real-NAME.png
  ./build/tools/velmo-shot/velmo-shot "$shots/real-$1.png" >/dev/null || faults+=("$1: the screen could not be read")
  if grep -qs 'web view process ended' "$applog"; then
    faults+=("$1: the web view had ended")
  fi
  echo "realrun: shot real-$1.png"
}
click() { xdotool mousemove $((wx + $1)) $((wy + $2)) click 1; sleep "${3:-0.6}"; }
typein() { xdotool type --delay 40 "$1"; }
wheel() { # wheel X Y N: N turns down (negative: up)
  local b=5 k=$3
  [ "$k" -lt 0 ] && b=4 k=$((-k))
  xdotool mousemove $((wx + $1)) $((wy + $2))
  for _ in $(seq "$k"); do xdotool click "$b"; done
  sleep 0.6
}

# Sign-in gate: the mail, the code from the simulator, "Поехали".
shot gate-mail
click 640 413
typein "player@example.ru"
xdotool key Return
for _ in $(seq 50); do grep -qs 'sign-in code for' "$simlog" && break; sleep 0.2; done
sleep 1
shot gate-code
typein "$code"
sleep 3
shot gate-done
click 640 504 3
shot main-empty

# Play: choose the first region tile after "Авто", start, watch, stop.
click 46 200 3
shot play
click 417 603 1.5
shot play-region
click 1089 220 0.9
shot band
sleep 1.3
shot band-found
sleep 4
shot boost
sleep 58 # past a minute, so that the program keeps a last-session card
shot boost-live
wheel 640 500 6
shot boost-chart
wheel 640 500 -6
click 1163 85 2.5
shot summary

# Main screen: add a program from the add window, power on, power off.
click 46 140 2
shot main
click 226 419 2
shot main-add
click 917 484 2
shot main-add-picked
xdotool key Escape
sleep 1
click 202 187 4
shot main-on
if [ -n "$served" ]; then
  # The window's process killed while the program is on: the program ends as
  # a close ends it, and tells the service first.
  win=$(pgrep -u "$served" -x velmo | head -n1 || true)
  program_pid=$( [ -n "$win" ] && ps -o ppid= -p "$win" | tr -d ' ')
  connects=$(grep -c '"path":"/v1/connect"' "$record" || true)
  before=$(grep -c '"path":"/v1/disconnect"' "$record" || true)
  if [ -z "$win" ] || [ "$connects" -eq 0 ]; then
    faults+=("served: no window process of $served, or no session to end")
  else
    kill -KILL "$win"
    for _ in $(seq 600); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$program_pid" 2>/dev/null; then faults+=("served: the program still runs without its window"); fi
    grep -qs 'msg="window process ended"' "$applog" || faults+=("served: the log does not say the window's process ended")
    after=$(grep -c '"path":"/v1/disconnect"' "$record" || true)
    [ "$after" -gt "$before" ] || faults+=("served: no disconnect after the window's process was killed")
    echo "realrun: the window's process ($win, $served) killed; the program ($program_pid) ended; disconnects $before → $after"
  fi
else
  click 202 187 3
  shot main-off
fi

# What the boost and summary screens compare: the session's first minute
# measured the direct path beside the tunnel, and no game server looked as if
# another VPN answered in its place.
if grep -qs 'msg="live ping minute".* direct=- ' "$applog"; then
  faults+=("boost: the live ping measured no direct path")
fi
if grep -qs 'msg="another VPN answers' "$applog"; then
  faults+=("play: the direct measurement took a game server for another VPN")
fi

grep -E 'level=(WARN|ERROR)' "$applog" >"$out/warnings.txt" || true
echo "realrun: program log $applog, simulator log $simlog, warnings $out/warnings.txt"
if [ ${#faults[@]} -gt 0 ]; then
  printf 'realrun: %s\n' "${faults[@]}"
  exit 1
fi
echo "realrun: done"
