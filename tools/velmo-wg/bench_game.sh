#!/usr/bin/env bash
# Game-like traffic through a tunnel pair (the topology of bench.sh), for
# wireguard-go and velmo-wg one pair at a time:
#  - latency: ping at 100 packets/s a to b, first on an idle tunnel, then
#    while an iperf3 TCP flow a to b fills it (p50, p99, max);
#  - cost: ping at 60 packets/s (one request a to b and one reply b to a
#    each), the CPU of each daemon per packet and direction (each daemon
#    carries every request and every reply once) and its context switches
#    per packet, from /proc.
# Then the floor both stand on, with nothing of a tunnel: the bare veth
# link's own latency idle and behind bulk, and the cost per packet and idle
# latency of a bare TUN-to-UDP relay (velmo-wg-bare-relay), and its cost when
# it also seals every packet with the tunnel's AEAD (--seal).
# The two relays run for the whole benchmark in namespaces of their own, and
# a pair's cost is taken in rounds (GAME_COST_ROUNDS), each measuring the
# pair, the bare relay and the sealed relay one after the other: what the
# host does meanwhile weighs on all three alike, and each round gives a
# ratio. The ratios printed are the medians of the rounds.
# Then, for the pairs in GAME_BREAKDOWN, where an echo waits on its way,
# idle and behind the same bulk flow (game_sniff.py taps each side's TUN
# device and link): each side's TUN read to UDP send and UDP receive to TUN
# write, the link and the answering stack, p50/p99 of each. The taps cost
# CPU, so this pass is apart from the figures above.
# Writes build/bench/wg-game.txt or the path given; its last lines put the
# pairs side by side. The machine's load average is written beside the
# figures, and each latency line gives the share of CPU time the host took
# away meanwhile (steal, on a virtual machine): on a shared machine the
# figures are noisy (run it under taskset to pin).
#
#   tools/velmo-wg/bench_game.sh [OUT]   (VELMO_WG, GAME_SECONDS, GAME_PAIRS,
#                                         GAME_BREAKDOWN, GAME_COST_ROUNDS,
#                                         BENCH_TAG)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build/bench/wg-game.txt}
. "$here/bench_lib.sh"
bin=$(find_velmo_wg)
secs=${GAME_SECONDS:-20}
pairs=${GAME_PAIRS:-wireguard-go velmo-wg floor}
breakdown=${GAME_BREAKDOWN:-velmo-wg}
rounds=${GAME_COST_ROUNDS:-4}
relay=$(dirname "$bin")/velmo-wg-bare-relay
make_namespaces

# CPU time (ns, from the scheduler's own accounting, which unlike the tick
# counts of /proc/PID/stat sees short runs) and context switches of a
# process, summed over its threads: "ns voluntary involuntary".
counters() {
  python3 - "$1" <<'PY'
import os, sys
pid = sys.argv[1]
t = v = n = 0
for tid in os.listdir(f"/proc/{pid}/task"):
    try:
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            t += int(f.read().split()[0])
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches"):
                    v += int(line.split()[1])
                elif line.startswith("nonvoluntary_ctxt_switches"):
                    n += int(line.split()[1])
    except FileNotFoundError:
        pass  # a thread that ended meanwhile
print(t, v, n)
PY
}

# ping_stats FILE: "n= p50= p99= max=" of the round trips in FILE, in ms.
ping_stats() {
  python3 - "$1" <<'PY'
import re, sys
rtts = sorted(float(m) for m in re.findall(r"time=([0-9.]+) ms", open(sys.argv[1]).read()))
def pct(p):
    return rtts[min(len(rtts) - 1, int(p / 100 * len(rtts)))] if rtts else float("nan")
print(f"n={len(rtts)} p50_ms={pct(50):.3f} p99_ms={pct(99):.3f} max_ms={(rtts[-1] if rtts else float('nan')):.3f}")
PY
}

# sample NAME A B SECS: CPU and context switches of the processes A and B
# while a ping at 60 packets/s crosses them for SECS seconds from namespace
# NAME's a side ($na for a pair, a floor's own otherwise); appends
# "replies a0 a1 b0 b1" (each counters' three fields) to $work/NAME.samples.
sample() {
  local name=$1 a=$2 b=$3 s=$4 from=$5 a0 b0 a1 b1 got
  sleep 0.3
  a0=$(counters "$a")
  b0=$(counters "$b")
  ip netns exec "$from" ping -c $((s * 60)) -i 0.0167 -W 1 10.78.0.2 >"$work/sample.txt" 2>&1 || true
  a1=$(counters "$a")
  b1=$(counters "$b")
  got=$(grep -c 'time=' "$work/sample.txt" || true)
  echo "$got $a0 $a1 $b0 $b1" >>"$work/$name.samples"
}

# cost NAME: the pair's CPU per packet (pa and pb) in rounds, each round the
# pair, the bare relay and the sealed relay in turn (those that are up).
cost() {
  local name=$1 per=$(((secs + rounds - 1) / rounds)) r
  rm -f "$work/$name.samples" "$work/$name.floor.samples" "$work/$name.sealed.samples"
  for r in $(seq "$rounds"); do
    sample "$name" "$pa" "$pb" "$per" "$na"
    [ -n "${floor_a:-}" ] && sample "$name.floor" "$floor_a" "$floor_b" "$per" "${tag}ra"
    [ -n "${sealed_a:-}" ] && sample "$name.sealed" "$sealed_a" "$sealed_b" "$per" "${tag}sa"
  done
  python3 "$here/game_cost.py" pair "$name" "$((per * rounds))" "$work/$name.samples" \
    "$work/$name.floor.samples" "$work/$name.sealed.samples" >>"$work/figures"
}

# The machine's CPU ticks "steal total" from /proc/stat: on a virtual
# machine, the time its CPUs were ready but the host ran something else.
ticks() { awk '/^cpu /{t=0; for (i=2;i<=NF;i++) t+=$i; print $9, t; exit}' /proc/stat; }
# steal T0: the share of CPU time stolen since ticks gave T0, as "steal_pct=".
steal() {
  local s0 t0 s1 t1
  read -r s0 t0 <<<"$1"
  read -r s1 t1 <<<"$(ticks)"
  awk -v s=$((s1 - s0)) -v t=$((t1 - t0)) 'BEGIN { printf "steal_pct=%.1f", (t > 0 ? 100 * s / t : 0) }'
}

# latency NAME ADDR [idle]: ping at 100 packets/s from a to ADDR in b, idle
# and (unless told idle) while an iperf3 TCP flow a to b fills the same path.
# The a side is $ca when set (a floor's namespace, idle only), else $na.
latency() {
  local name=$1 addr=$2 n100=$((secs * 100)) t0 from=${ca:-$na}
  t0=$(ticks)
  ip netns exec "$from" ping -c "$n100" -i 0.01 -W 1 "$addr" >"$work/$name-idle.txt" 2>&1 || true
  echo "$name ping 100/s idle: $(ping_stats "$work/$name-idle.txt") $(steal "$t0")" >>"$work/figures"
  [ "${3:-}" = idle ] && return 0
  ip netns exec "$nb" iperf3 -s -1 -B "$addr" >/dev/null 2>&1 &
  local ps=$!
  sleep 0.3
  ip netns exec "$na" iperf3 -c "$addr" -t $((secs + 2)) -J >"$work/$name-iperf.json" &
  local pc=$!
  sleep 1
  t0=$(ticks)
  ip netns exec "$na" ping -c "$n100" -i 0.01 -W 1 "$addr" >"$work/$name-bulk.txt" 2>&1 || true
  local stolen
  stolen=$(steal "$t0")
  wait "$pc" 2>/dev/null || true
  wait "$ps" 2>/dev/null || true
  local gbit
  gbit=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["end"]["sum_received"]; print("%.2f" % (r["bits_per_second"]/1e9))' \
    "$work/$name-iperf.json" 2>/dev/null || echo "?")
  echo "$name ping 100/s behind iperf3 (${gbit} Gbit/s): $(ping_stats "$work/$name-bulk.txt") $stolen" >>"$work/figures"
}

# taps NAME PHASE: starts the taps of both sides (game_sniff.py record).
taps() {
  ip netns exec "$na" python3 "$here/game_sniff.py" record "$work/$1-$2-a.tap" "$ifa" "${tag}va" &
  ta=$!
  ip netns exec "$nb" python3 "$here/game_sniff.py" record "$work/$1-$2-b.tap" "$ifb" "${tag}vb" &
  tb=$!
  pids+=("$ta" "$tb")
  sleep 1  # the taps are open
}

untaps() {
  kill -TERM "$ta" "$tb" 2>/dev/null || true
  wait "$ta" 2>/dev/null || true
  wait "$tb" 2>/dev/null || true
}

# breakdown NAME: the legs of an echo (game_sniff.py report), ping 100/s
# idle and behind an iperf3 flow a to b.
breakdown() {
  local name=$1 n=$((secs * 100)) gbit
  taps "$name" idle
  ip netns exec "$na" ping -c "$n" -i 0.01 -W 1 10.78.0.2 >/dev/null 2>&1 || true
  untaps
  echo "$name breakdown idle: $(python3 "$here/game_sniff.py" report "$work/$name-idle-a.tap" "$work/$name-idle-b.tap")" >>"$work/figures"
  ip netns exec "$nb" iperf3 -s -1 -B 10.78.0.2 >/dev/null 2>&1 &
  local ps=$!
  sleep 0.3
  ip netns exec "$na" iperf3 -c 10.78.0.2 -t $((secs + 3)) -J >"$work/$name-break-iperf.json" &
  local pc=$!
  taps "$name" bulk
  ip netns exec "$na" ping -c "$n" -i 0.01 -W 1 10.78.0.2 >/dev/null 2>&1 || true
  untaps
  wait "$pc" 2>/dev/null || true
  wait "$ps" 2>/dev/null || true
  gbit=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["end"]["sum_received"]; print("%.2f" % (r["bits_per_second"]/1e9))' \
    "$work/$name-break-iperf.json" 2>/dev/null || echo "?")
  echo "$name breakdown behind iperf3 (${gbit} Gbit/s, tapped): $(python3 "$here/game_sniff.py" report "$work/$name-bulk-a.tap" "$work/$name-bulk-b.tap")" >>"$work/figures"
}

run_pair() {
  start_pair "$1" "$2"
  cost "$1"
  latency "$1" 10.78.0.2
  case " $breakdown " in *" $1 "*) breakdown "$1" ;; esac
  stop_pair
}

# start_floor T [--seal KEYFILE]: a relay pair in namespaces of its own,
# ${tag}Ta and ${tag}Tb, joined as the pair's are and with the pair's
# addresses; its daemons' pids in fa and fb.
start_floor() {
  local t=$1 ta=${tag}${1}a tb=${tag}${1}b
  shift
  floor_ns+=("$ta" "$tb")
  make_namespaces "$ta" "$tb" "${tag}${t}va" "${tag}${t}vb"
  ip netns exec "$ta" "$relay" "$@" "${tag}${t}wa" 51001 10.77.0.2 51002 &
  fa=$!
  ip netns exec "$tb" "$relay" "$@" "${tag}${t}wb" 51002 10.77.0.1 51001 &
  fb=$!
  floor_pids+=("$fa" "$fb")
  for _ in $(seq 200); do
    ip -n "$ta" link show "${tag}${t}wa" >/dev/null 2>&1 && ip -n "$tb" link show "${tag}${t}wb" >/dev/null 2>&1 && break
    sleep 0.01
  done
  tunnel_up "$ta" "$tb" "${tag}${t}wa" "${tag}${t}wb"
}

floor_pids=() floor_ns=()
stop_floors() {
  for p in "${floor_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${floor_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for n in "${floor_ns[@]}"; do ip netns del "$n" 2>/dev/null || true; done
}
trap 'stop_floors; cleanup' EXIT

# The floors, with nothing of ours: the bare veth link's own latency idle and
# behind bulk, the cost of a bare TUN-to-UDP relay (no crypto, no batching,
# one wake-up per packet), and the cost of the same relay sealing and
# opening every packet with the tunnel's AEAD (what the protocol's crypto
# alone adds to the floor). The relays' costs are those of the rounds they
# ran beside the pairs, all rounds together.
floor_cost() {
  local label=$1 file=$2
  ls "$work"/*."$file".samples >/dev/null 2>&1 || return 0
  python3 "$here/game_cost.py" floor "$label" "$work"/*."$file".samples >>"$work/figures"
}

run_floor() {
  latency "bare veth" 10.77.0.2
  [ -n "${floor_a:-}" ] || return 0
  # The relay's idle latency: how much a userspace hop's wake-ups alone
  # scatter.
  ca=${tag}ra latency "bare relay" 10.78.0.2 idle
  floor_cost "bare relay" floor
  floor_cost "sealed relay" sealed
}

if [ -x "$relay" ]; then
  start_floor r
  floor_a=$fa floor_b=$fb
  (umask 077; wg genkey >"$work/kr")
  start_floor s --seal "$work/kr"
  sealed_a=$fa sealed_b=$fb
else
  echo "bench: no $relay, floor cost left out" >&2
fi

load0=$(cut -d' ' -f1-3 /proc/loadavg)
for p in $pairs; do
  case $p in
    wireguard-go) run_pair wireguard-go "$(command -v wireguard-go)" ;;
    velmo-wg) run_pair velmo-wg "$bin" ;;
    floor) run_floor ;;
  esac
done
load1=$(cut -d' ' -f1-3 /proc/loadavg)

# The pairs side by side, from the lines above.
summary() {
  python3 - "$work/figures" "$load0" "$load1" <<'PY'
import re, sys
lines = open(sys.argv[1]).read().splitlines()
def get(prefix, key):
    for l in lines:
        if l.startswith(prefix):
            m = re.search(key + r"=([0-9.]+)", l)
            if m:
                return float(m.group(1))
    return None
def gbit(name):
    for l in lines:
        m = re.match(re.escape(name) + r" ping 100/s behind iperf3 \(([0-9.]+) Gbit/s\)", l)
        if m:
            return float(m.group(1))
    return None
def cpu(name):
    a, b = get(name + " cost", "a_us_per_pkt"), get(name + " cost", "b_us_per_pkt")
    return None if a is None or b is None else a + b
def f(v, fmt=".3f"):
    return "?" if v is None else format(v, fmt)
def ratio_line(name, label, key):
    return get(f"{name} cost to the {label}", key)
print(f"== side by side (load average {sys.argv[2]} at start, {sys.argv[3]} at end)")
for name in ("velmo-wg", "wireguard-go"):
    i50, i99 = get(name + " ping 100/s idle", "p50_ms"), get(name + " ping 100/s idle", "p99_ms")
    l50, l99 = get(name + " ping 100/s behind", "p50_ms"), get(name + " ping 100/s behind", "p99_ms")
    if i50 is None:
        continue
    added = None if l99 is None else l99 - i99
    c = cpu(name)
    floor, ratio = ratio_line(name, "bare relay", "floor_us"), ratio_line(name, "bare relay", "median_ratio")
    sealed, sratio = ratio_line(name, "sealed relay", "floor_us"), ratio_line(name, "sealed relay", "median_ratio")
    print(f"{name:12s} idle p50/p99 {f(i50)}/{f(i99)} ms, loaded {f(l50)}/{f(l99)} ms, added p99 {f(added)} ms, "
          f"bulk {f(gbit(name), '.2f')} Gbit/s, cpu {f(c, '.1f')} us per request+reply "
          f"(relay {f(floor, '.1f')}), ratio {f(ratio, '.2f')}x "
          f"(sealed relay {f(sealed, '.1f')}: {f(sratio, '.2f')}x; medians of the rounds), "
          f"steal idle/loaded {f(get(name + ' ping 100/s idle', 'steal_pct'), '.1f')}/"
          f"{f(get(name + ' ping 100/s behind', 'steal_pct'), '.1f')} %")
aead = get("velmo-wg cost rounds, the sealed relay", "median_ratio")
if aead is not None:
    print(f"sealed relay to the bare relay in velmo-wg's rounds: {aead:.2f}x, the protocol's AEAD alone")
PY
}

mkdir -p "$(dirname "$out")"
{
  echo "# wg game-traffic benchmark $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, load average $load0 at start and $load1 at end, ${secs}s per run"
  cat "$work/figures"
  summary
} >"$out"
cat "$out"
