#!/usr/bin/env bash
# Throughput by the data messages' padding: a pair of velmo-wg daemons in
# the two-namespace topology of bench.sh (tunnel MTU 1420 over a veth of
# 1500), one iperf3 TCP stream a to b for each s4. A padding larger than the
# link's headroom makes each full-size packet larger than the link: it must
# still carry, the kernel fragmenting it. Writes the figures to
# build/bench/wg-s4.txt or to the path given. Needs root, wireguard-tools,
# iperf3, python3.
#
#   tools/velmo-wg/bench_s4.sh [OUT] (VELMO_WG=..., BENCH_SECONDS=3,
#   BENCH_S4="0 20 21 32 64", BENCH_LINK_MTU=1500, BENCH_TUN_MTU=1420)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build/bench/wg-s4.txt}
. "$here/bench_lib.sh"
bin=$(find_velmo_wg)
secs=${BENCH_SECONDS:-3}
link_mtu=${BENCH_LINK_MTU:-1500}
tun_mtu=${BENCH_TUN_MTU:-1420}
make_namespaces
ip -n "$na" link set "${tag}va" mtu "$link_mtu"
ip -n "$nb" link set "${tag}vb" mtu "$link_mtu"

# uapi_set IFACE TEXT: one set request on the daemon's control socket.
uapi_set() {
  python3 - "/var/run/wireguard/$1.sock" "$2" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
s.connect(sys.argv[1])
s.sendall(b"set=1\n" + sys.argv[2].encode() + b"\n\n")
reply = b""
while not reply.endswith(b"\n\n"):
    chunk = s.recv(4096)
    if not chunk:
        break
    reply += chunk
if b"errno=0\n" not in reply:
    sys.exit(f"uapi set refused: {reply!r}")
PY
}

for s4 in ${BENCH_S4:-0 20 21 32 64}; do
  start_pair "s4-$s4" "$bin"
  uapi_set "$ifa" "s4=$s4"
  uapi_set "$ifb" "s4=$s4"
  ip -n "$na" link set "$ifa" mtu "$tun_mtu"
  ip -n "$nb" link set "$ifb" mtu "$tun_mtu"
  ip netns exec "$na" ping -c 3 -i 0.2 -W 2 10.78.0.2 >/dev/null
  ip netns exec "$nb" iperf3 -s -1 -B 10.78.0.2 >/dev/null 2>&1 &
  ps=$!
  sleep 0.3
  ip netns exec "$na" timeout $((secs + 20)) iperf3 -c 10.78.0.2 -t "$secs" -J >"$work/s4-$s4.json" || true
  wait "$ps" 2>/dev/null || true
  python3 - "$s4" "$work/s4-$s4.json" >>"$work/figures" <<'PY'
import json, sys
s4, path = sys.argv[1:3]
try:
    r = json.load(open(path))["end"]["sum_received"]
    print(f"s4={s4}: bytes={r['bytes']} mbytes={r['bytes'] / 1e6:.2f} throughput_gbit_s={r['bits_per_second'] / 1e9:.3f}")
except (ValueError, KeyError):
    print(f"s4={s4}: no result")
PY
  stop_pair
done

mkdir -p "$(dirname "$out")"
{
  echo "# wg padding benchmark $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, ${secs}s iperf3 TCP a->b, tunnel MTU $tun_mtu over $link_mtu"
  cat "$work/figures"
} >"$out"
cat "$out"
