#!/usr/bin/env python3
"""The game benchmark's cost figures, from the samples bench_game.sh takes.

A sample is one line, "replies a0 a1 b0 b1": the replies to one ping run
and each daemon's counters (CPU ns, voluntary and involuntary context
switches, three fields each) before and after it.

  game_cost.py pair NAME SECS PAIR FLOOR SEALED
      the pair's CPU and context switches per packet over its rounds, and
      round by round its ratios to the bare relay (FLOOR) and the sealed
      relay (SEALED) measured beside it, with their medians
  game_cost.py floor LABEL FILE...
      a floor's figures over all the rounds in the files
"""
import os
import statistics
import sys


def load(path):
    if not os.path.exists(path):
        return []
    return [list(map(int, l.split())) for l in open(path) if l.strip()]


def per_packet(row):
    # CPU (us) of both daemons per request+reply, as the summary gives it:
    # each daemon's CPU per packet it carried, a's and b's added.
    got = max(2 * row[0], 1)
    return ((row[4] - row[1]) + (row[10] - row[7])) / 1e3 / got


def sides(rows, secs=None):
    """Each daemon's figures per packet over rows."""
    pkts = max(2 * sum(r[0] for r in rows), 1)  # per daemon: every request and every reply
    parts = []
    for side, o in (("a", 1), ("b", 7)):
        cpu = sum(r[o + 3] - r[o] for r in rows) / 1e9
        vcsw = sum(r[o + 4] - r[o + 1] for r in rows)
        icsw = sum(r[o + 5] - r[o + 2] for r in rows)
        pct = f"{side}_core_pct={100 * cpu / secs:.2f} " if secs else ""
        parts.append(f"{pct}{side}_us_per_pkt={1e6 * cpu / pkts:.1f} "
                     f"{side}_vcsw_per_pkt={vcsw / pkts:.2f} {side}_icsw_per_pkt={icsw / pkts:.2f}")
    return " ".join(parts)


def ratios(num, den):
    return [per_packet(n) / per_packet(d) for n, d in zip(num, den) if per_packet(d) > 0]


def pair(name, secs, pair_path, floor_path, sealed_path):
    rows, floor, sealed = load(pair_path), load(floor_path), load(sealed_path)
    got = sum(r[0] for r in rows)
    print(f"{name} cost, ping 60/s for {secs}s in {len(rows)} rounds, replies={got}: {sides(rows, secs)}")
    for label, other in (("bare relay", floor), ("sealed relay", sealed)):
        r = ratios(rows, other)
        if len(other) != len(rows) or not r:
            continue
        print(f"{name} cost to the {label}, per round: "
              + " ".join(f"{per_packet(p):.1f}/{per_packet(f):.1f}" for p, f in zip(rows, other))
              + " us per request+reply, ratios " + " ".join(f"{x:.2f}" for x in r)
              + f" median_ratio={statistics.median(r):.2f}"
              + f" floor_us={statistics.median(per_packet(f) for f in other):.1f}")
    aead = ratios(sealed, floor) if len(sealed) == len(floor) else []
    if aead:
        print(f"{name} cost rounds, the sealed relay to the bare relay: ratios "
              + " ".join(f"{x:.2f}" for x in aead) + f" median_ratio={statistics.median(aead):.2f}")


def floor(label, paths):
    rows = [r for p in paths for r in load(p)]
    got = sum(r[0] for r in rows)
    print(f"{label} cost, ping 60/s in {len(rows)} rounds beside the pairs, replies={got}: {sides(rows)}")


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "pair":
        pair(sys.argv[2], int(sys.argv[3]), *sys.argv[4:7])
    elif len(sys.argv) >= 4 and sys.argv[1] == "floor":
        floor(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(__doc__)
