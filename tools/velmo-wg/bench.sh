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
bin=${VELMO_WG:-}
if [ -z "$bin" ]; then
  for c in "$root"/build*/tools/velmo-wg/velmo-wg; do
    [ -x "$c" ] && { [ -z "$bin" ] || [ "$c" -nt "$bin" ]; } && bin=$c
  done
fi
[ -x "${bin:-}" ] || { echo "bench: no velmo-wg binary (build it or set VELMO_WG)" >&2; exit 1; }
secs=${BENCH_SECONDS:-10}
pings=${BENCH_PINGS:-3000}

tag=vb$$
na=${tag}a nb=${tag}b
ifa=${tag}wa ifb=${tag}wb
work=$(mktemp -d)
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$na" 2>/dev/null || true
  ip netns del "$nb" 2>/dev/null || true
  rm -f "/var/run/wireguard/$ifa.sock" "/var/run/wireguard/$ifb.sock"
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$na"
ip netns add "$nb"
ip -n "$na" link set lo up
ip -n "$nb" link set lo up
ip link add "${tag}va" netns "$na" type veth peer name "${tag}vb" netns "$nb"
ip -n "$na" addr add 10.77.0.1/24 dev "${tag}va"
ip -n "$nb" addr add 10.77.0.2/24 dev "${tag}vb"
ip -n "$na" link set "${tag}va" up
ip -n "$nb" link set "${tag}vb" up

# CPU seconds (user + system) of the given processes and their threads.
cpu() {
  python3 - "$@" <<'PY'
import os, sys
tick = os.sysconf("SC_CLK_TCK")
total = 0
for pid in sys.argv[1:]:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    total += int(fields[11]) + int(fields[12])
print(total / tick)
PY
}

wait_socket() {
  for _ in $(seq 500); do
    [ -S "/var/run/wireguard/$1.sock" ] && wg show "$1" >/dev/null 2>&1 && return 0
    sleep 0.01
  done
  echo "bench: $1 did not come up" >&2
  return 1
}

# run_pair NAME BINARY
run_pair() {
  local name=$1 exe=$2
  ip netns exec "$na" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 "$exe" -f "$ifa" >"$work/$name-a.log" 2>&1 &
  local pa=$!
  ip netns exec "$nb" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 "$exe" -f "$ifb" >"$work/$name-b.log" 2>&1 &
  local pb=$!
  pids+=("$pa" "$pb")
  wait_socket "$ifa"
  wait_socket "$ifb"
  (umask 077; wg genkey >"$work/ka"; wg genkey >"$work/kb")
  ip netns exec "$na" wg set "$ifa" private-key "$work/ka" listen-port 51001 \
    peer "$(wg pubkey <"$work/kb")" allowed-ips 10.78.0.2/32 endpoint 10.77.0.2:51002
  ip netns exec "$nb" wg set "$ifb" private-key "$work/kb" listen-port 51002 \
    peer "$(wg pubkey <"$work/ka")" allowed-ips 10.78.0.1/32
  ip -n "$na" addr add 10.78.0.1/24 dev "$ifa"
  ip -n "$nb" addr add 10.78.0.2/24 dev "$ifb"
  ip -n "$na" link set "$ifa" mtu 1420 up
  ip -n "$nb" link set "$ifb" mtu 1420 up
  ip netns exec "$na" ping -c 3 -i 0.2 -W 2 10.78.0.2 >/dev/null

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
  kill "$pa" "$pb" 2>/dev/null || true
  wait "$pa" 2>/dev/null || true
  wait "$pb" 2>/dev/null || true
  pids=()
  for _ in $(seq 200); do
    ip -n "$na" link show "$ifa" >/dev/null 2>&1 || ip -n "$nb" link show "$ifb" >/dev/null 2>&1 || break
    sleep 0.01
  done
}

run_pair wireguard-go "$(command -v wireguard-go)"
run_pair velmo-wg "$bin"

mkdir -p "$(dirname "$out")"
{
  echo "# wg tunnel benchmark $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, ${secs}s iperf3 TCP a->b, ${pings} pings at 1 ms"
  cat "$work/figures"
} >"$out"
cat "$out"
