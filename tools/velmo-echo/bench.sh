#!/usr/bin/env bash
# Round trips of our UDP echo and ICMP echo probers against the system's ping
# on one veth path between two network namespaces made for the run (root
# needed). The figures go to build/bench/probe.txt; nothing is asserted.
#
#   tools/velmo-echo/bench.sh [COUNT] [INTERVAL_US]   (default 1000 echoes 20 ms apart)
#
# At intervals of 10 ms and less ping polls without sleeping, which keeps the
# processor warm and flatters its figures; from 20 ms on it sleeps between
# echoes as our probers do.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
count=${1:-1000}
interval_us=${2:-20000}
build="$root/build-probe"
out="$root/build/bench/probe.txt"

echo_bin="$build/tools/velmo-echo/velmo-echo"
bench_bin="$build/tools/velmo-echo/velmo-probe-bench"
if ! { cmake -S "$root" -B "$build" -G Ninja && ninja -C "$build" velmo-echo velmo-probe-bench; } >/dev/null 2>&1; then
  # Another package of the tree may be mid-edit; binaries built before serve.
  [ -x "$echo_bin" ] && [ -x "$bench_bin" ] || { echo "bench: cannot build velmo-echo" >&2; exit 1; }
  echo "bench: build failed, using the binaries already built" >&2
fi

tag="pbench$$"
cns="${tag}c" sns="${tag}s" ca="pb$$a" sb="pb$$b" tun="pb$$t"
echo_pid=""
cleanup() {
  [ -n "$echo_pid" ] && kill "$echo_pid" 2>/dev/null && wait "$echo_pid" 2>/dev/null || true
  ip netns del "$cns" 2>/dev/null || true
  ip netns del "$sns" 2>/dev/null || true
}
trap cleanup EXIT

ip netns add "$cns"
ip netns add "$sns"
ip -n "$cns" link add "$ca" type veth peer name "$sb" netns "$sns"
for ns in "$cns" "$sns"; do ip -n "$ns" link set lo up; done
ip -n "$cns" addr add 10.78.0.1/24 dev "$ca"
ip -n "$sns" addr add 10.78.0.2/24 dev "$sb"
ip -n "$cns" link set "$ca" up
ip -n "$sns" link set "$sb" up
mac_b=$(ip netns exec "$sns" cat "/sys/class/net/$sb/address")
mac_a=$(ip netns exec "$cns" cat "/sys/class/net/$ca/address")
ip -n "$cns" neigh replace 10.78.0.2 lladdr "$mac_b" dev "$ca" nud permanent
ip -n "$sns" neigh replace 10.78.0.1 lladdr "$mac_a" dev "$sb" nud permanent

ready=$(mktemp)
ip netns exec "$sns" "$echo_bin" --udp 10.78.0.2:7000 --tun "$tun" >"$ready" &
echo_pid=$!
for _ in $(seq 100); do grep -q ready "$ready" && break; sleep 0.05; done
rm -f "$ready"
# 203.0.113.9 is answered by velmo-echo on its TUN device: a responder in
# user space like the UDP echo one, for ping and the ICMP prober alike.
ip -n "$sns" route add 203.0.113.0/24 dev "$tun"
ip netns exec "$sns" sysctl -qw net.ipv4.ip_forward=1
ip -n "$cns" route add 203.0.113.0/24 via 10.78.0.2

# median and p99 (nearest rank) in microseconds of the "time=" values of ping
ping_stats() {
  sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | awk '{ printf "%.1f\n", $1 * 1000 }' | sort -n | awk '
    { v[NR] = $1 }
    END {
      if (NR == 0) { print "received=0"; exit }
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      r = int(NR * 0.99 + 0.999999); if (r > NR) r = NR
      printf "received=%d median_us=%.1f p99_us=%.1f min_us=%.1f\n", NR, m, v[r], v[1]
    }'
}

mkdir -p "$(dirname "$out")"
interval_s=$(awk -v u="$interval_us" 'BEGIN { printf "%.3f", u / 1e6 }')
{
  echo "# velmo probe round trips over one veth pair between two namespaces"
  echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) kernel $(uname -r), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "# $count echoes each, ${interval_us} us apart; UDP echo 64-byte requests, ICMP 56-byte payloads"
  echo "# responder: the server's kernel (10.78.0.2)"
  ip netns exec "$cns" "$bench_bin" --icmp 10.78.0.2 --count "$count" --interval-us "$interval_us"
  echo "ping network=ip4:icmp $(ip netns exec "$cns" ping -n -c "$count" -i "$interval_s" -s 56 10.78.0.2 | ping_stats)"
  echo "# responder: velmo-echo in the server (UDP on 10.78.0.2:7000, ICMP on its TUN device at 203.0.113.9)"
  ip netns exec "$cns" "$bench_bin" --udp 10.78.0.2:7000 --count "$count" --interval-us "$interval_us"
  ip netns exec "$cns" "$bench_bin" --icmp 203.0.113.9 --count "$count" --interval-us "$interval_us"
  echo "ping network=ip4:icmp $(ip netns exec "$cns" ping -n -c "$count" -i "$interval_s" -s 56 203.0.113.9 | ping_stats)"
  echo "# the unprivileged ping socket, kernel responder"
  ip netns exec "$cns" sysctl -qw net.ipv4.ping_group_range="0 2147483647"
  ip netns exec "$cns" "$bench_bin" --icmp 10.78.0.2 --count "$count" --interval-us "$interval_us"
  echo "ping network=udp4 $(ip netns exec "$cns" ping -n -c "$count" -i "$interval_s" -s 56 10.78.0.2 | ping_stats)"
} >"$out.tmp"
mv "$out.tmp" "$out"
cat "$out"
