// The Linux kernel trace: BPF programs on the root of the cgroup tree see
// every IPv4 TCP and UDP packet of the computer with the process that owns
// its socket (see bpftrace_linux.cpp). The programs (bpf/trace.bpf.c) are
// built with clang against the build machine's kernel types dumped by
// bpftool, embedded as a skeleton and loaded with libbpf: cgroup_skb programs
// on the cgroup v2 root (size, addresses, ports, socket cookie) and socket
// hooks that record each socket's process. The links are held by the
// session's descriptors only, so any end of the process detaches them. A
// source loads the programs at its first session and keeps them, detached,
// for the next, which clears what the last left (a start then costs the
// attaching and the walk over the open files, not the loading). A trace
// narrowed from its start (a watch's) walks only the watched processes'
// files, and each process's as it becomes watched, so its start's cost
// follows them rather than the machine's open files.
//
// Counting. A record may stand for several packets of one flow
// (eventRecord::Count; its size is their bytes). The kernel counts packets
// and bytes per flow (socket, addresses, ports, protocol, direction) for
// one of two intervals, in each processor's small table of recent flows and,
// for the flows that lose their place there, in a per-processor map; the
// session's thread drains the idle interval five times a second and flips
// them, so nothing crosses per packet. Flows beyond the map's room come one
// by one through a ring buffer, and what finds no room there either is
// counted and logged at the session's end.
//
// Cost. A socket's process lives in the socket's storage; it is written by
// hooks that run once per socket (creation, connect; sendmsg and recvmsg only
// for UDP sent or received with an address), copied to accepted sockets from
// their listener, and taken from a walk over the open files (the watched
// processes', or every process's) for the sockets open before; a socket another process uses is that process's
// from its first datagram or TCP call (trace.bpf.c). Of the calls on every
// socket only TCP's sends and receives run a program, on hooks of TCP's
// own (a receive of UDP runs none). A packet of a flow its processor has seen in this
// flush interval touches no socket: it finds its counts in a table of recent
// flows by its headers and its socket's address, in one cache line that also
// says which interval counts and, for an outgoing datagram, which process
// sent the last one (compared with the sender's id, the one helper call).
// What is left is the packet programs' own run, mostly the first touch of
// that line and entering the programs, on the sender's way out:
// tools/learn-bench measures it beside programs that do nothing on the same
// hooks, and the whole cost of a watch (the programs and this process).
//
// The trace sees every packet of an established connection (a watch reads
// the TCP table beside it all the same, for the connections that carry
// nothing while it runs), and tells of processes as they start or load
// another program (TraceRun::ProcessChanges). Its reader waits on the
// ring buffers and on a wake-up that Stop sends.
//
// Where the programs cannot load, the table poll (polltrace_linux.h) runs
// instead (WithFallback), which counts no bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "learn/trace.h"

namespace velmo::learn {

struct BpfOptions {
  std::string lock_dir;  // where the session names are locked; a default when empty
  // Room for this many flows per flush interval in the kernel's flow maps,
  // beyond each processor's table of recent flows (the packets of flows
  // beyond it come one by one); the programs' own when 0.
  std::uint32_t flows = 0;
};

// Start fails (Errc::Unsupported or Errc::Permission, with the reason) where
// the programs cannot be loaded or attached: no rights, no type information
// in the kernel, no cgroup v2.
std::shared_ptr<TraceSource> NewBpfSource(BpfOptions o);

// The mount point of the cgroup v2 tree's root in a mount table (the text of
// /proc/PID/mountinfo); empty when none is mounted.
std::string CgroupRoot(std::string_view mountinfo);

// A process's cgroup v2 path in the text of /proc/PID/cgroup ("0::/a/b");
// empty when the text names none, or names it in a form not safe to open
// below the tree's root (not absolute, "." or ".." in it, a deleted one).
std::string CgroupOf(std::string_view proc_cgroup);

// Of cgroup paths, each one once, sorted, without those another of them
// holds: a cgroup's packet programs run for the cgroups below it too.
std::vector<std::string> Outermost(std::vector<std::string> paths);

}  // namespace velmo::learn
