#!/usr/bin/env bash
# Tunnel benchmark: a pair of wireguard-go daemons and a pair of velmo-wg
# daemons, one pair at a time, in the same two-namespace topology (a veth pair
# between namespaces a and b). For each pair: iperf3 TCP throughput over 10 s
# (a to b), the daemons' CPU seconds per gigabyte carried, and ping round trips
# at 1 ms pacing (p50, p99). Writes the figures to build/bench/wg.txt or to the
# path given. Needs root, wireguard-go, wireguard-tools, iperf3, python3.
#
#   tools/velmo-wg/bench.sh [OUT] (VELMO_WG=path/to/velmo-wg to pick a build)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build/bench/wg.txt}
. "$here/bench_lib.sh"
bin=$(find_velmo_wg)
secs=${BENCH_SECONDS:-10}
pings=${BENCH_PINGS:-3000}
make_namespaces

# run_pair NAME BINARY
run_pair() {
  local name=$1
  start_pair "$1" "$2"

  ip netns exec "$nb" iperf3 -s -1 -B 10.78.0.2 >/dev/null 2>&1 &
  local ps=$!
  sleep 0.3
  local c0 c1
  c0=$(cpu "$pa" "$pb")
  ip netns exec "$na" iperf3 -c 10.78.0.2 -t "$secs" -J >"$work/$name-iperf.json"
  c1=$(cpu "$pa" "$pb")
  wait "$ps" 2>/dev/null || true
  ip netns exec "$na" ping -c "$pings" -i 0.001 -W 1 10.78.0.2 >"$work/$name-ping.txt" 2>&1 || true

  python3 - "$name" "$work/$name-iperf.json" "$work/$name-ping.txt" "$c0" "$c1" >>"$work/figures" <<'PY'
import json, re, sys
name, jpath, ppath, c0, c1 = sys.argv[1:6]
r = json.load(open(jpath))["end"]["sum_received"]
gbit = r["bits_per_second"] / 1e9
gb = r["bytes"] / 1e9
cpu = float(c1) - float(c0)
rtts = sorted(float(m) for m in re.findall(r"time=([0-9.]+) ms", open(ppath).read()))
def pct(p):
    return rtts[min(len(rtts) - 1, int(p / 100 * len(rtts)))] if rtts else float("nan")
print(f"{name}: throughput_gbit_s={gbit:.3f} bytes={r['bytes']} cpu_s={cpu:.2f} cpu_s_per_gb={cpu / gb:.2f} "
      f"ping_n={len(rtts)} ping_p50_ms={pct(50):.3f} ping_p99_ms={pct(99):.3f}")
PY
  stop_pair
}

run_pair wireguard-go "$(command -v wireguard-go)"
run_pair velmo-wg "$bin"

mkdir -p "$(dirname "$out")"
{
  echo "# wg tunnel benchmark $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, ${secs}s iperf3 TCP a->b, ${pings} pings at 1 ms"
  cat "$work/figures"
} >"$out"
cat "$out"
