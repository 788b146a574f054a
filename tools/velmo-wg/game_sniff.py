#!/usr/bin/env python3
# Where a game packet waits in a tunnel pair (bench_game.sh's breakdown).
#
#   game_sniff.py record OUT TUN LINK   (run in a namespace; ends on SIGTERM)
#   game_sniff.py report A.txt B.txt    (A: the pinging side, B: the answering)
#
# record taps the TUN device and the link with packet sockets, kernel time
# stamps and in-kernel filters (so bulk packets are not copied here): every
# ICMP echo on the TUN device ("tun_out" as the stack hands it to the daemon,
# before the device's ring; "tun_in" as the daemon's write reaches the stack)
# and every tunnel datagram of an echo's size on the link ("udp_out" as the
# daemon's send reaches the link, after its socket; "udp_in" as it arrives,
# before the receiving socket's queue). A datagram inside a segmented send
# (UDP GSO) is seen through the packet's virtio header: a run of one size
# whose first or last segment has the echo's size.
#
# report pairs them up per echo and prints, idle or under load alike, the
# median and 99th percentile of each leg: the pinging side's TUN read to UDP
# send (its TUN ring, lanes, batches and socket), the link, the answering
# side's UDP receive to TUN write (its socket queue, lanes and write), the
# answering stack, and the reply's way back.
import bisect
import ctypes
import select
import signal
import socket
import struct
import sys

ETH_P_ALL = 0x0003
SO_ATTACH_FILTER = 26
SO_TIMESTAMPNS = 35
SOL_PACKET = 263
PACKET_VNET_HDR = 15
PACKET_OUTGOING = 4
# An ICMP echo of ping's default 56 bytes is 84 bytes of IP; its tunnel
# datagram carries 16 bytes of header, the packet padded to 96 and a 16-byte
# tag. TCP acknowledgements (at most 80 bytes) pad to 80 at most, so no other
# packet of the benchmark has this size.
ECHO_DATAGRAM = 128


def bpf(prog):
    raw = b"".join(struct.pack("HBBI", c, jt, jf, k) for c, jt, jf, k in prog)
    buf = ctypes.create_string_buffer(raw)
    return buf, struct.pack("HL", len(prog), ctypes.addressof(buf))


LDH, LDB, JEQ, JGT, RET = 0x28, 0x30, 0x15, 0x25, 0x06
# Raw IP on the TUN device: protocol ICMP.
TUN_FILTER = [(LDB, 0, 0, 9), (JEQ, 0, 1, 1), (RET, 0, 0, 256), (RET, 0, 0, 0)]
# Ethernet on the link: IPv4 UDP of at most 600 bytes, or a segmented run.
LINK_FILTER = [
    (LDH, 0, 0, 12), (JEQ, 0, 6, 0x0800), (LDB, 0, 0, 23), (JEQ, 0, 4, 17), (LDH, 0, 0, 16),
    (JGT, 1, 0, 1500), (JGT, 1, 0, 600), (RET, 0, 0, 256), (RET, 0, 0, 0),
]


def open_tap(ifname, prog, vnet):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    keep, fprog = bpf(prog)
    s.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, fprog)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    if vnet:
        s.setsockopt(SOL_PACKET, PACKET_VNET_HDR, 1)
    s.bind((ifname, ETH_P_ALL))
    return s, keep


def stamp(anc):
    for level, kind, data in anc:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack("qq", data[:16])
            return sec * 1_000_000_000 + nsec
    return None


def echo_datagrams(data):
    """How many echo-sized datagrams the link packet carries (0, 1 or 2)."""
    flags, gso_type, hdr_len, gso_size = struct.unpack_from("<BBHH", data, 0)
    ip = data[10 + 14:]
    if len(ip) < 28 or ip[0] >> 4 != 4 or ip[9] != 17:
        return 0
    ihl = (ip[0] & 15) * 4
    payload = struct.unpack_from(">H", ip, 2)[0] - ihl - 8
    if gso_size == 0 or payload <= gso_size:
        return 1 if payload == ECHO_DATAGRAM else 0
    return (gso_size == ECHO_DATAGRAM) + (payload % gso_size == ECHO_DATAGRAM)


def record(out, tun, link):
    taps = [(open_tap(tun, TUN_FILTER, False), "tun"), (open_tap(link, LINK_FILTER, True), "udp")]
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    lines = []
    socks = {t[0][0].fileno(): t for t in taps}
    while not stop:
        try:
            ready, _, _ = select.select(list(socks), [], [], 0.2)
        except InterruptedError:
            continue
        for fd in ready:
            (s, _), kind = socks[fd]
            try:
                data, anc, _, addr = s.recvmsg(512, 64)
            except InterruptedError:
                continue
            t = stamp(anc)
            if t is None:
                continue
            way = "out" if addr[2] == PACKET_OUTGOING else "in"
            if kind == "tun":
                if len(data) < 28 or data[0] >> 4 != 4 or data[9] != 1:
                    continue
                ihl = (data[0] & 15) * 4
                typ = data[ihl]
                if typ not in (0, 8):
                    continue
                seq = struct.unpack_from(">H", data, ihl + 6)[0]
                lines.append(f"{t} tun_{way} {'req' if typ == 8 else 'rep'} {seq}")
            else:
                for _ in range(echo_datagrams(data)):
                    lines.append(f"{t} udp_{way}")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


def load(path):
    tun = {}
    udp = {"udp_out": [], "udp_in": []}
    for line in open(path):
        p = line.split()
        if not p:
            continue
        t = int(p[0])
        if p[1].startswith("tun"):
            tun[(p[1], p[2], int(p[3]))] = t
        else:
            udp[p[1]].append(t)
    for v in udp.values():
        v.sort()
    return tun, udp


def after(times, t, limit_ns=50_000_000):
    i = bisect.bisect_left(times, t)
    return times[i] if i < len(times) and times[i] - t <= limit_ns else None


def report(a_path, b_path):
    ta, ua = load(a_path)
    tb, ub = load(b_path)
    legs = {k: [] for k in ("a_tun_to_udp", "link_ab", "b_udp_to_tun", "b_stack", "b_tun_to_udp", "link_ba", "a_udp_to_tun")}
    for (point, kind, seq), t1 in ta.items():
        if point != "tun_out" or kind != "req":
            continue
        t4, t5, t8 = tb.get(("tun_in", "req", seq)), tb.get(("tun_out", "rep", seq)), ta.get(("tun_in", "rep", seq))
        if None in (t4, t5, t8):
            continue
        t2 = after(ua["udp_out"], t1)
        t3 = after(ub["udp_in"], t2) if t2 else None
        t6 = after(ub["udp_out"], t5)
        t7 = after(ua["udp_in"], t6) if t6 else None
        if None in (t2, t3, t6, t7) or not (t3 <= t4 and t7 <= t8):
            continue
        for k, d in zip(legs, (t2 - t1, t3 - t2, t4 - t3, t5 - t4, t6 - t5, t7 - t6, t8 - t7)):
            legs[k].append(d / 1e6)

    def pct(v, p):
        return v[min(len(v) - 1, int(p / 100 * len(v)))] if v else float("nan")

    n = len(legs["a_tun_to_udp"])
    parts = []
    for k, v in legs.items():
        v.sort()
        parts.append(f"{k}={pct(v, 50):.3f}/{pct(v, 99):.3f}")
    print(f"echoes={n} (ms p50/p99) " + " ".join(parts))


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "record":
        record(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "report":
        report(*sys.argv[2:])
    else:
        sys.exit("usage: game_sniff.py record OUT TUN LINK | report A.txt B.txt")
