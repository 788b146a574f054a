# Shared by the tunnel benchmarks (bench.sh, bench_game.sh): two namespaces a
# and b joined by a veth pair, and a pair of userspace tunnel daemons across
# it (a at 10.78.0.1, b at 10.78.0.2). Source it after setting root.

# The newest velmo-wg build, or $VELMO_WG.
find_velmo_wg() {
  local bin=${VELMO_WG:-} c
  if [ -z "$bin" ]; then
    for c in "$root"/build*/tools/velmo-wg/velmo-wg; do
      [ -x "$c" ] && { [ -z "$bin" ] || [ "$c" -nt "$bin" ]; } && bin=$c
    done
  fi
  [ -x "${bin:-}" ] || { echo "bench: no velmo-wg binary (build it or set VELMO_WG)" >&2; return 1; }
  echo "$bin"
}

# BENCH_TAG names the namespaces and devices (at most 10 characters).
tag=${BENCH_TAG:-vb$$}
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

# make_namespaces [A B VA VB]: namespaces A and B (the pair's, $na and $nb,
# by default) joined by a veth pair VA-VB, A at 10.77.0.1 and B at 10.77.0.2.
make_namespaces() {
  local a=${1:-$na} b=${2:-$nb} va=${3:-${tag}va} vb=${4:-${tag}vb}
  ip netns add "$a"
  ip netns add "$b"
  ip -n "$a" link set lo up
  ip -n "$b" link set lo up
  ip link add "$va" netns "$a" type veth peer name "$vb" netns "$b"
  ip -n "$a" addr add 10.77.0.1/24 dev "$va"
  ip -n "$b" addr add 10.77.0.2/24 dev "$vb"
  ip -n "$a" link set "$va" up
  ip -n "$b" link set "$vb" up
}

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

# start_pair NAME BINARY: starts and configures the pair, sets pa and pb to
# the daemons' pids and waits until a ping goes through.
start_pair() {
  local name=$1 exe=$2
  ip netns exec "$na" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 "$exe" -f "$ifa" >"$work/$name-a.log" 2>&1 &
  pa=$!
  ip netns exec "$nb" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 "$exe" -f "$ifb" >"$work/$name-b.log" 2>&1 &
  pb=$!
  pids+=("$pa" "$pb")
  wait_socket "$ifa"
  wait_socket "$ifb"
  (umask 077; wg genkey >"$work/ka"; wg genkey >"$work/kb")
  ip netns exec "$na" wg set "$ifa" private-key "$work/ka" listen-port 51001 \
    peer "$(wg pubkey <"$work/kb")" allowed-ips 10.78.0.2/32 endpoint 10.77.0.2:51002
  ip netns exec "$nb" wg set "$ifb" private-key "$work/kb" listen-port 51002 \
    peer "$(wg pubkey <"$work/ka")" allowed-ips 10.78.0.1/32
  tunnel_up "$na" "$nb" "$ifa" "$ifb"
}

# tunnel_up A B IFA IFB: the tunnel's devices IFA in namespace A and IFB in B
# get their addresses (10.78.0.1 and 10.78.0.2) and MTU and go up; returns
# once a ping crosses.
tunnel_up() {
  ip -n "$1" addr add 10.78.0.1/24 dev "$3"
  ip -n "$2" addr add 10.78.0.2/24 dev "$4"
  ip -n "$1" link set "$3" mtu 1420 up
  ip -n "$2" link set "$4" mtu 1420 up
  ip netns exec "$1" ping -c 3 -i 0.2 -W 2 10.78.0.2 >/dev/null
}

stop_pair() {
  kill "$pa" "$pb" 2>/dev/null || true
  wait "$pa" 2>/dev/null || true
  wait "$pb" 2>/dev/null || true
  pids=()
  for _ in $(seq 200); do
    ip -n "$na" link show "$ifa" >/dev/null 2>&1 || ip -n "$nb" link show "$ifb" >/dev/null 2>&1 || break
    sleep 0.01
  done
}
