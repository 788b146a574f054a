#!/usr/bin/env bash
# Allowed prefixes through the control socket, as a user's `wg` sets them,
# for wireguard-go and velmo-wg alike: 40,000 /32s set on a new peer by
# `wg setconf`, then 40,000 others in their place by `wg addconf` (a
# configuration file replaces a peer's prefixes; `wg set` cannot carry that
# many in one argument). Median of BENCH_RUNS (3) runs each, timed from the
# command's start to its end, `wg`'s own work included. Writes build/bench/allowedips-uapi.txt or the
# path given. Needs root, wireguard-go and wireguard-tools.
#
#   tools/velmo-wg/bench_allowedips_uapi.sh [OUT]   (VELMO_WG, BENCH_PREFIXES)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build/bench/allowedips-uapi.txt}
. "$here/bench_lib.sh"
bin=$(find_velmo_wg)
n=${BENCH_PREFIXES:-40000}
runs=${BENCH_RUNS:-3}
make_namespaces

(umask 077; wg genkey >"$work/k"; wg genkey >"$work/peer")
peer=$(wg pubkey <"$work/peer")
# conf FILE FIRST: a configuration of the key and one peer with n /32s from
# the n-th address on.
conf() {
  python3 - "$1" "$2" "$n" "$(cat "$work/k")" "$peer" <<'PY'
import sys
path, first, n, key, peer = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
base = (10 << 24) + first
with open(path, "w") as f:
    f.write(f"[Interface]\nPrivateKey = {key}\n\n[Peer]\nPublicKey = {peer}\n")
    for i in range(n):
        a = base + i
        f.write(f"AllowedIPs = {a >> 24}.{(a >> 16) & 255}.{(a >> 8) & 255}.{a & 255}/32\n")
PY
}
conf "$work/set.conf" 0
conf "$work/add.conf" "$n"

# timed CMD...: the seconds CMD takes.
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  python3 -c "print(f'{$t1 - $t0:.3f}')"
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: >"$work/figures"
measure() {
  local name=$1 exe=$2 sets=() adds=() count
  for _ in $(seq "$runs"); do
    ip netns exec "$na" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 "$exe" -f "$ifa" >"$work/$name.log" 2>&1 &
    pa=$!
    pids+=("$pa")
    wait_socket "$ifa"
    sets+=("$(timed ip netns exec "$na" wg setconf "$ifa" "$work/set.conf")")
    adds+=("$(timed ip netns exec "$na" wg addconf "$ifa" "$work/add.conf")")
    count=$(ip netns exec "$na" wg show "$ifa" allowed-ips | wc -w)
    kill "$pa" 2>/dev/null || true
    wait "$pa" 2>/dev/null || true
    pids=()
    for _ in $(seq 200); do
      [ -S "/var/run/wireguard/$ifa.sock" ] || break
      sleep 0.01
    done
  done
  # wg show prints the key and then every prefix.
  echo "$name setconf_${n}_new_s=$(median "${sets[@]}") addconf_${n}_replacing_s=$(median "${adds[@]}") prefixes_after=$((count - 1))" >>"$work/figures"
}
measure wireguard-go "$(command -v wireguard-go)"
measure velmo-wg "$bin"

mkdir -p "$(dirname "$out")"
{
  echo "# allowed prefixes through the control socket $(date -u +%Y-%m-%dT%H:%M:%SZ), load average $(cut -d' ' -f1-3 /proc/loadavg), median of $runs"
  cat "$work/figures"
} >"$out"
cat "$out"
