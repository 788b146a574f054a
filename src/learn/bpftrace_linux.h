// The Linux kernel trace: BPF programs on the root of the cgroup tree see
// every IPv4 TCP and UDP packet of the computer with the process that owns
// its socket (see bpftrace_linux.cpp). The programs (bpf/trace.bpf.c) are
// built with clang against the build machine's kernel types dumped by
// bpftool, embedded as a skeleton and loaded with libbpf: cgroup_skb programs
// on the cgroup v2 root (size, addresses, ports, socket cookie) and socket
// hooks that record each cookie's process; events come through a ring
// buffer. The links are held by the session's descriptors only, so any end
// of the process detaches them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "learn/trace.h"

namespace velmo::learn {

struct BpfOptions {
  std::string lock_dir;  // where the session names are locked; a default when empty
  // Room for this many flows per flush interval in the kernel (the packets
  // of flows beyond it come one by one); the programs' own when 0.
  std::uint32_t flows = 0;
};

// Start fails (Errc::Unsupported or Errc::Permission, with the reason) where
// the programs cannot be loaded or attached: no rights, no type information
// in the kernel, no cgroup v2.
std::shared_ptr<TraceSource> NewBpfSource(BpfOptions o);

// The mount point of the cgroup v2 tree's root in a mount table (the text of
// /proc/PID/mountinfo); empty when none is mounted.
std::string CgroupRoot(std::string_view mountinfo);

}  // namespace velmo::learn
