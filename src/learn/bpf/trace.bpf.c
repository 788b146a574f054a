// The kernel side of the Linux network trace: every IPv4 TCP and UDP packet
// that passes the cgroup tree, counted with the size of what it carries (its
// length less the IP and UDP or TCP headers) per flow (socket, addresses,
// ports, protocol, direction and process), charged to the process that
// sends it, or, received, to the process that uses its socket now. The
// program drains the counts (see bpftrace_linux.cpp).
//
// A socket's process is recorded in the socket's own storage, and a flow
// carries the process recorded for its socket. The storage is written where
// a process makes or addresses a socket (socket creation, connect, sendmsg
// and recvmsg of UDP, all in the process's own context), copied from a
// listening socket to each socket it accepts, and, for the sockets that were
// open before the trace began (IPv4 ones and IPv6 ones that carry IPv4),
// taken by their first packet from what a walk over the watched processes'
// open files (every process's, for a trace not narrowed) found
// (`owners_walk`). A socket used by another process than the
// one recorded (a child that inherited it, a process handed it over a Unix
// socket) becomes that process's: a UDP datagram leaves in the call of the
// process that sends it, whose id the outgoing packet hook compares with
// the flow's; TCP data is named by the tracepoints of a send (before its
// data is queued, so its packets, even those the kernel sends later from
// its own context, follow) and of a receive. A change of a socket's process
// makes every processor's places of its flow ask the socket again.
//
// The process starts and program loads (`forked`, `execd`) go through a
// ring buffer of their own that the program reads at each flush, so that it
// follows the watched processes without reading every process each second.
//
// A packet touches its socket only when its flow is new on its processor
// (or its socket had no process yet, or the watched processes changed):
// each processor keeps its recent flows in a small table keyed by what the
// packet's headers give and the address of its socket, with the socket's
// process and whether it is watched (`recent`). A flow of a process not
// watched stays there marked as skipped, so its packets cost no more than
// the others and are dropped when drained.
//
// Once narrowed, and when every watched process lives in a cgroup below
// the tree's root, the packet programs and the hooks of UDP's calls with an
// address (sendmsg4, recvmsg4) run on those cgroups alone (see scoped): the
// traffic of the machine's other programs costs the trace nothing then. A
// socket counts in the cgroup its maker was in when it made it, so the
// cgroups of the sockets the watched processes hold are among them
// (`held_walk`).
//
// The counts go to one of two intervals, each with its half of the tables
// and its flow map, the one the tables' `epoch` names; the program drains
// the other, which has not been written for a whole flush interval, and
// then flips them. A flow that loses its place in the table moves its
// counts to the flow map; one that finds no room there goes on through the
// ring buffer, and one that finds no room there either is counted as lost.
#include "vmlinux.h"

#include <bpf/bpf_endian.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

char LICENSE[] SEC("license") = "GPL";

#define EEXIST 17

struct owner {
  __u32 pid;
  __u32 gen;  // the trace that recorded it (see gen)
};

// Each socket's process, kept with the socket and copied to the sockets a
// listener accepts.
struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_CLONE);
  __type(key, int);
  __type(value, struct owner);
} socks SEC(".maps");

// Socket cookie to its process, for the program to name the flows whose
// first packets came before their process touched the socket; written only
// when a socket's process changes. The oldest are dropped first.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, __u64);
  __type(value, __u32);
} owners SEC(".maps");

// One flow (struct Flow of bpftrace_linux.cpp): a socket's packets in one
// direction to or from one endpoint, charged to one process.
struct flow {
  __u64 cookie;
  __u32 saddr;  // network order
  __u32 daddr;
  __u16 sport;  // network order
  __u16 dport;
  __u8 proto;   // 6 TCP, 17 UDP
  __u8 recv;
  __u8 pad[2];
  __u32 pid;    // 0 while the socket's process is not known
  __u32 pad2;
};

// Its packets and bytes on one processor (struct Tally).
struct tally {
  __u64 packets;
  __u64 bytes;
  __u32 pid;  // 0 while the socket's process is not known
  __u32 pad;
};

#define FLOWS 8192

struct flows {
  __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
  __uint(max_entries, FLOWS);
  __type(key, struct flow);
  __type(value, struct tally);
};
struct flows flows0 SEC(".maps");
struct flows flows1 SEC(".maps");

// Packets of a flow that found no room in the flow map (struct Event).
struct event {
  struct flow f;
  __u32 pid;
  __u32 packets;
  __u64 bytes;
};

// Each processor's recent flows, counted here without a look-up in the flow
// map: a small table per processor (struct Place), with a half for each
// direction (so that a datagram between two programs of this computer, seen
// going out and coming in on one processor, does not find its other side
// in its place), a flow's place in its half given by its addresses, ports
// and protocol. A packet of a flow
// found in its place with its socket costs no helper call and touches one
// cache line besides the packet and its buffer: the place's counts, which
// also carry what the program tells the packet programs (which interval
// counts, and whether the watched processes changed), so no global is
// read; the table's address is computed, not looked up. A packet of
// another flow moves the place's counts to the flow map and takes it.
//
// A place keeps two intervals side by side, the one its `epoch` names being
// written; the program flips `epoch` in every place at each flush, and
// drains and clears the other interval's counts through a mapping of the
// table. A flow is known in its place by its socket's address and a hash of
// its headers (`sig`); what names it (addresses, ports, cookie, process)
// lies in the next cache line, read only when a flow takes the place and
// when it is drained. The socket's address tells apart the sockets that
// share addresses and ports (a listener and the sockets it accepts, ports
// shared or reused within an interval), each with its own process; two
// flows of one socket whose headers hash alike in all 32 bits of `sig` and
// meet in one place would share their counts for the interval.
#define SLOT_BITS 6
#define SLOTS (1 << SLOT_BITS)  // in each direction

struct counts {
  __u64 sk[2];       // the address of the socket of its packets, 0 for none
  __u64 bytes[2];
  __u32 sig[2];      // the hash of its flow's headers
  __u32 packets[2];  // 0: free
  __u8 seen[2];      // the value of `now` when skip was decided
  __u8 skip[2];      // a flow of a process not watched: its counts are dropped
  __u8 retry[2];     // its socket may still be named: each packet asks again
  __u8 epoch;        // the interval being written: 0 or 1 (the program's)
  __u8 now;          // bumped by the program when the watched processes change
  __u8 busy;         // a run on this processor is using the place
  __u8 pad[3];
  __u32 pid;         // the process of the interval being written
};

struct name {
  struct flow f;  // with its process
};

struct place {
  struct counts c;
  struct name n[2];
} __attribute__((aligned(64)));

struct table {
  struct place p[2][SLOTS];  // out, in
};

// A table per processor; the program sizes it for the processors. Its
// values start at a page, so each place's counts are one cache line.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(map_flags, BPF_F_MMAPABLE);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct table);
} recent SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 20);
} events SEC(".maps");

// Packets that went through the ring buffer, and those lost (struct Spill).
struct spill {
  __u64 spilled;
  __u64 lost;
  __u64 lost_bytes;
};

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct spill);
} spills SEC(".maps");

// When narrowed is set, the packets of processes other than those in
// `watched` are left out (those whose process is not known yet still go).
// The program bumps `now` in every place after every change of the map.

__u32 narrowed = 0;

// The trace these programs run for: the program keeps them loaded between
// traces and bumps it as each begins. A socket's process recorded by an
// earlier trace may have changed while nothing watched: it counts as not
// recorded until this trace's walk or hooks name it.
__u32 gen = 0;

static __always_inline void note(struct owner *o, __u64 cookie) {
  __u32 pid = bpf_get_current_pid_tgid() >> 32;
  if (!o || !pid) return;
  __u32 now = gen;
  if (o->gen != now) o->gen = now;
  if (o->pid == pid) return;
  o->pid = pid;
  if (cookie) bpf_map_update_elem(&owners, &cookie, &pid, BPF_ANY);
}

#define OWNER(sk) bpf_sk_storage_get(&socks, sk, 0, BPF_SK_STORAGE_GET_F_CREATE)

SEC("cgroup/sock_create")
int sock_create(struct bpf_sock *ctx) {
  note(OWNER(ctx), bpf_get_socket_cookie(ctx));
  return 1;
}

static __always_inline void addr_hook(struct bpf_sock_addr *ctx) {
  struct bpf_sock *sk = ctx->sk;
  if (sk) note(OWNER(sk), bpf_get_socket_cookie(ctx));
}

SEC("cgroup/connect4")
int connect4(struct bpf_sock_addr *ctx) {
  addr_hook(ctx);
  return 1;
}

SEC("cgroup/sendmsg4")
int sendmsg4(struct bpf_sock_addr *ctx) {
  addr_hook(ctx);
  return 1;
}

SEC("cgroup/recvmsg4")
int recvmsg4(struct bpf_sock_addr *ctx) {
  addr_hook(ctx);
  return 1;
}

// The sockets that can carry IPv4 and were open when the trace began (IPv4
// ones, and IPv6 ones that are not IPv6-only: theirs to v4-mapped addresses
// go as IPv4), by the address of their kernel socket, with a process that
// holds each open (the first found, where several share one): written by the
// walk over the open files of the watched processes as each becomes watched
// (of every process, for a trace not narrowed), taken into the socket's
// storage by its first packet. The program makes room for every file the
// machine has open when it loads these (and loads them again with more
// room when the machine has opened more since), so none is left out; one
// that finds no room all the same is counted in opened_lost.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, 65536);  // the least the program gives it
  __type(key, __u64);
  __type(value, __u32);
} opened SEC(".maps");

__u64 opened_lost = 0;

SEC("iter/task_file")
int owners_walk(struct bpf_iter__task_file *ctx) {
  struct task_struct *task = ctx->task;
  struct file *file = ctx->file;
  if (!task || !file) return 0;
  struct socket *sock = bpf_sock_from_file(file);
  if (!sock) return 0;
  struct sock *sk = sock->sk;
  if (!sk) return 0;
  __u16 family = sk->__sk_common.skc_family;
  if (family != 2 && !(family == 10 && !BPF_CORE_READ_BITFIELD_PROBED(sk, __sk_common.skc_ipv6only))) return 0;
  __u64 key = (__u64)(unsigned long)sk;
  __u32 pid = task->tgid;
  long err = bpf_map_update_elem(&opened, &key, &pid, BPF_NOEXIST);
  if (err != 0 && err != -EEXIST) __sync_fetch_and_add(&opened_lost, 1);
  return 0;
}

// The cgroups in which the sockets that a walk over a process's open files
// met were made (by the cgroup's id): a socket's packets pass that cgroup,
// whichever cgroup its holder runs in now (it may have moved since, or have
// been handed the socket), so the program keeps the packet programs on each
// of them while a watched process holds such a socket (`held_walk`, see
// scoped). Walked over every process (where the kernel walks no single
// process's files), only the watched ones' count. Cgroups beyond the map's
// room are counted in held_lost.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 256);
  __type(key, __u64);
  __type(value, __u8);
} held SEC(".maps");

__u64 held_lost = 0;

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 4096);
  __type(key, __u32);
  __type(value, __u8);
} watched SEC(".maps");

SEC("iter/task_file")
int held_walk(struct bpf_iter__task_file *ctx) {
  struct task_struct *task = ctx->task;
  struct file *file = ctx->file;
  if (!task || !file) return 0;
  __u32 tgid = task->tgid;
  if (!bpf_map_lookup_elem(&watched, &tgid)) return 0;
  struct socket *sock = bpf_sock_from_file(file);
  if (!sock) return 0;
  struct sock *sk = sock->sk;
  if (!sk) return 0;
  __u16 family = sk->__sk_common.skc_family;
  if (family != 2 && family != 10) return 0;
  struct cgroup *cg = sk->sk_cgrp_data.cgroup;
  if (!cg) return 0;
  __u64 id = BPF_CORE_READ(cg, kn, id);
  __u8 one = 1;
  if (bpf_map_update_elem(&held, &id, &one, BPF_ANY) != 0) __sync_fetch_and_add(&held_lost, 1);
  return 0;
}

// Adds packets to a flow in the map; 0 when it has no room.
static __always_inline int add(void *map, struct flow *k, __u64 packets, __u64 bytes) {
  struct tally *t = bpf_map_lookup_elem(map, k);
  if (!t) {
    struct tally n = {.packets = packets, .bytes = bytes, .pid = k->pid};
    long err = bpf_map_update_elem(map, k, &n, BPF_NOEXIST);
    if (err == 0) return 1;
    if (err != -EEXIST) return 0;
    t = bpf_map_lookup_elem(map, k);  // another processor made it
    if (!t) return 0;
  }
  __sync_fetch_and_add(&t->packets, packets);
  __sync_fetch_and_add(&t->bytes, bytes);
  return 1;
}

// Packets the map has no room for go on through the ring buffer; those
// without room there either are counted as lost.
static __always_inline void spill(struct flow *k, __u64 packets, __u64 bytes) {
  __u32 zero = 0;
  struct spill *s = bpf_map_lookup_elem(&spills, &zero);
  struct event *e = bpf_ringbuf_reserve(&events, sizeof *e, 0);
  if (!e) {
    if (s) {
      s->lost += packets;
      s->lost_bytes += bytes;
    }
    return;
  }
  e->f = *k;
  e->pid = k->pid;
  e->packets = packets;
  e->bytes = bytes;
  bpf_ringbuf_submit(e, 0);
  if (s) s->spilled += packets;
}

static __always_inline void *flows_of(__u32 e) { return e ? (void *)&flows1 : (void *)&flows0; }

// A hash of a flow's headers; its top bits pick the place.
static __always_inline __u64 hash(const struct flow *k) {
  __u64 a = (__u64)k->saddr << 32 | k->daddr;
  __u64 b = (__u64)k->sport << 32 | (__u64)k->dport << 16 | (__u64)k->proto << 8 | k->recv;
  __u64 x = a * 0x9E3779B97F4A7C15ull ^ b * 0xC2B2AE3D27D4EB4Full;
  x ^= x >> 31;
  return x * 0xBF58476D1CE4E5B9ull;
}

static __always_inline __u32 place_of(const struct flow *k) { return (hash(k) >> (64 - SLOT_BITS)) & (SLOTS - 1); }

#define MAX_CPUS 1024

struct forgotten {
  __u32 out, in;  // the flow's places, each way
};

static long forget_on(__u64 cpu, void *ctx) {
  struct forgotten *f = ctx;
  __u32 key = cpu;
  struct table *t = bpf_map_lookup_elem(&recent, &key);
  if (!t) return 1;  // past the last processor
  struct counts *c = &t->p[0][f->out & (SLOTS - 1)].c;
  c->seen[0] = c->seen[1] = c->now + 1;
  c = &t->p[1][f->in & (SLOTS - 1)].c;
  c->seen[0] = c->seen[1] = c->now + 1;
  return 0;
}

// A socket's process changed: every processor's places of its flow, both
// ways (local address and port, remote address and port, network order),
// ask its socket again at their next packet.
static __always_inline void forget(__u32 laddr, __u16 lport, __u32 raddr, __u16 rport, __u8 proto) {
  struct flow out = {.saddr = laddr, .daddr = raddr, .sport = lport, .dport = rport, .proto = proto};
  struct flow in = {.saddr = raddr, .daddr = laddr, .sport = rport, .dport = lport, .proto = proto, .recv = 1};
  struct forgotten f = {.out = place_of(&out), .in = place_of(&in)};
  bpf_loop(MAX_CPUS, forget_on, &f, 0);
}

// A process uses a socket (sends or receives on it, or was handed it): from
// now on the socket's packets are charged to it.
static __always_inline void used(struct sock *sk) {
  __u32 pid = bpf_get_current_pid_tgid() >> 32;
  if (!sk || !pid) return;
  __u16 family = sk->__sk_common.skc_family;
  if (family != 2 && family != 10) return;
  struct owner *o = bpf_sk_storage_get(&socks, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (!o) return;
  __u32 now = gen;
  if (o->gen != now) o->gen = now;
  if (o->pid == pid) return;
  o->pid = pid;
  __u64 cookie = bpf_get_socket_cookie(sk);
  if (cookie) bpf_map_update_elem(&owners, &cookie, &pid, BPF_ANY);
  forget(sk->__sk_common.skc_rcv_saddr, bpf_htons(sk->__sk_common.skc_num), sk->__sk_common.skc_daddr,
         sk->__sk_common.skc_dport, sk->sk_protocol);
}

// TCP has no hook of its own in the sending process for a connected socket,
// and its packets may leave from the kernel's own context (acknowledged
// data, timers): the calls that move its data name the process, whether it
// made the socket, inherited it or was handed it. A send is seen before
// its data is queued; a receive as the process asks for data. Both hooks
// are TCP's own, so the calls on other sockets (UDP's, which its datagrams
// name, see count) run nothing here.
SEC("tp_btf/tcp_sendmsg_locked")
int BPF_PROG(tcp_send, struct sock *sk) {
  used(sk);
  return 0;
}

SEC("tp_btf/tcp_rcv_space_adjust")
int BPF_PROG(tcp_recv, struct sock *sk) {
  used(sk);
  return 0;
}

// Where that tracepoint is missing (older kernels), the entry of TCP's
// receive; where that cannot be traced either, every socket's receive,
// which all but TCP's leave at once. The program loads the first of the
// three that the kernel takes.
SEC("fentry/tcp_recvmsg")
int BPF_PROG(tcp_recv_entry, struct sock *sk) {
  used(sk);
  return 0;
}

SEC("tp_btf/sock_recv_length")
int BPF_PROG(tcp_recv_any, struct sock *sk) {
  if (sk && sk->sk_protocol == 6) used(sk);
  return 0;
}

// A process that started, or loaded another program (struct Change of
// bpftrace_linux.cpp): the program follows the watched processes by these
// rather than reading every process each second. Those without room are
// counted, and the program then reads every process.
struct change {
  __u32 pid;
  __u32 parent;
  __u32 exec;
  __u32 pad;
};

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 16);
} changes SEC(".maps");

__u64 changes_lost = 0;

static __always_inline void changed(__u32 pid, __u32 parent, __u32 exec) {
  struct change *c = bpf_ringbuf_reserve(&changes, sizeof *c, 0);
  if (!c) {
    __sync_fetch_and_add(&changes_lost, 1);
    return;
  }
  c->pid = pid;
  c->parent = parent;
  c->exec = exec;
  c->pad = 0;
  // Read at the program's next flush: a machine that starts many processes
  // does not wake it for each.
  bpf_ringbuf_submit(c, BPF_RB_NO_WAKEUP);
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(forked, struct task_struct *parent, struct task_struct *child) {
  if (child->pid != child->tgid) return 0;  // a thread of a process
  changed(child->tgid, child->real_parent->tgid, 0);
  return 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(execd, struct task_struct *p) {
  changed(p->tgid, 0, 1);
  return 0;
}

// The process of a packet's socket, and the socket's cookie; settled when
// asking again could not tell more: the socket has its process, or it is
// none of a process's.
struct whose {
  __u64 cookie;
  __u32 pid;
  __u32 settled;
};

// by: the process sending the packet in its own call (a UDP datagram of a
// process's socket), 0 when that is not known: a socket of a process that
// another process sends on is its from now on.
static __always_inline void owner_of(struct __sk_buff *skb, struct whose *w, const struct flow *k, __u32 by) {
  w->pid = 0;
  w->settled = 1;
  w->cookie = bpf_get_socket_cookie(skb);
  struct bpf_sock *sk = skb->sk;
  if (sk) sk = bpf_sk_fullsock(sk);
  if (!sk) return;  // none, or one that is not a process's (a handshake's, a closed one's)
  struct owner *o = bpf_sk_storage_get(&socks, sk, 0, 0);
  __u32 now = gen;
  if (!o || o->gen != now || !o->pid) {
    // A socket no hook has seen in this trace: one open before the trace
    // began, or one the kernel made for itself (which stays without a
    // process). What an earlier trace recorded stands where the walk found
    // no process holding it. One still without a process asks again: the
    // walk over a process's files comes when it is watched, which may be
    // after the socket's first packet.
    __u64 key = (__u64)(unsigned long)sk;
    __u32 *was = bpf_map_lookup_elem(&opened, &key);
    if (!o) o = OWNER(sk);
    if (!o) return;
    if (was) {
      __u32 pid = *was;
      if (o->pid != pid) {
        o->pid = pid;
        if (w->cookie) bpf_map_update_elem(&owners, &w->cookie, &pid, BPF_ANY);
      }
      bpf_map_delete_elem(&opened, &key);
    }
    o->gen = now;
  }
  if (by && o->pid && o->pid != by) {
    o->pid = by;
    if (w->cookie) bpf_map_update_elem(&owners, &w->cookie, &by, BPF_ANY);
    forget(k->saddr, k->sport, k->daddr, k->dport, k->proto);
  }
  w->pid = o->pid;
  w->settled = w->pid != 0;
}

// Whether the packets of a process are left out.
static __always_inline __u8 skipped(__u32 pid) {
  return narrowed && pid && !bpf_map_lookup_elem(&watched, &pid);
}

// A packet whose run interrupted another using its place: straight to the
// flow map. Its flow comes with its sender in pid (see count).
// (At most five arguments: the interval is the lowest bit of es, the
// packets it stands for the others.)
static __noinline int alone(struct __sk_buff *skb, struct flow *k, __u32 len, __u32 es) {
  __u32 e = es & 1, segs = es >> 1;
  __u32 by = k->pid;
  struct whose w;
  owner_of(skb, &w, k, by);
  if (skipped(w.pid)) return w.pid;
  k->cookie = w.cookie;
  k->pid = w.pid;
  void *map = flows_of(e);
  if (!add(map, k, segs, len)) spill(k, segs, len);
  return w.pid;
}

// A packet of a flow its place does not count yet, or has to ask about
// again (its socket was not named, its sender changed, or the watched
// processes changed). Its flow comes with its sender in pid (see count).
static __noinline int miss(struct __sk_buff *skb, struct place *p, struct flow *k, __u32 len, __u32 es) {
  __u32 e = es & 1, segs = es >> 1;
  __u32 by = k->pid;
  struct counts *c = &p->c;
  struct name *n = &p->n[e & 1];
  e &= 1;
  // Read before the watched processes are: a change after it is seen by
  // the next packet.
  __u8 now = *(volatile __u8 *)&c->now;
  asm volatile("" ::: "memory");
  struct whose w;
  owner_of(skb, &w, k, by);
  __u8 skip = skipped(w.pid);
  __u64 sk = (__u64)(unsigned long)skb->sk;
  __u32 sig = hash(k) >> 32;
  if (c->packets[e] && c->sk[e] == sk && c->sig[e] == sig && (!n->f.pid || n->f.pid == w.pid) &&
      (skip || !c->skip[e])) {
    // The same socket's flow of the same process: it goes on.
    n->f.pid = w.pid;
    if (!skip) {
      c->packets[e] += segs;
      c->bytes[e] += len;
    }
  } else {
    // Another flow, another socket's or another process's: the place is
    // taken.
    if (c->packets[e] && !c->skip[e] && !add(flows_of(e), &n->f, c->packets[e], c->bytes[e]))
      spill(&n->f, c->packets[e], c->bytes[e]);
    k->cookie = w.cookie;
    k->pid = w.pid;
    n->f = *k;
    c->sk[e] = sk;
    c->sig[e] = sig;
    c->packets[e] = segs;
    c->bytes[e] = len;
  }
  c->pid = w.pid;
  c->skip[e] = skip;
  c->retry[e] = !w.settled;
  c->seen[e] = now;
  return w.pid;
}

static __always_inline void count(struct __sk_buff *skb, struct flow *k, __u32 len, __u32 segs) {
  __u32 cpu = bpf_get_smp_processor_id();
  struct table *t = bpf_map_lookup_elem(&recent, &cpu);
  if (!t) return;
  __u64 h = hash(k);
  struct place *p = &t->p[k->recv & 1][(h >> (64 - SLOT_BITS)) & (SLOTS - 1)];
  struct counts *c = &p->c;
  __u32 e = c->epoch & 1;
  // A UDP datagram leaves in the call of the process that sends it.
  __u32 by = !k->recv && k->proto == 17 ? bpf_get_current_pid_tgid() >> 32 : 0;
  k->pid = by;
  // A run that interrupted another on this processor leaves the place to it.
  // (The runs' results, their packets' process, are kept: a result the
  // compiler could foresee would not be returned, which the verifier
  // refuses.)
  if (c->busy) {
    int r = alone(skb, k, len, e | segs << 1);
    asm volatile("" ::"r"(r));
    return;
  }
  *(volatile __u8 *)&c->busy = 1;
  asm volatile("" ::: "memory");
  if (c->packets[e] && c->sk[e] == (__u64)(unsigned long)skb->sk && c->sig[e] == (__u32)(h >> 32) &&
      c->seen[e] == c->now && !c->retry[e] && (!by || c->pid == by)) {
    // The common case: a flow already counted here, of the same process.
    if (!c->skip[e]) {
      c->packets[e] += segs;
      c->bytes[e] += len;
    }
  } else {
    int r = miss(skb, p, k, len, e | segs << 1);
    asm volatile("" ::"r"(r));
  }
  asm volatile("" ::: "memory");
  *(volatile __u8 *)&c->busy = 0;
}

// The packet's addresses, ports and protocol, the size of what it carries
// (its length less the IP header and, but in a later fragment, the UDP or
// TCP header) and the packets it stands for.
static __always_inline int packet(struct __sk_buff *skb, __u8 recv) {
  if (skb->protocol != bpf_htons(0x0800)) return 1;  // IPv4 only
  struct flow k = {.recv = recv};
  void *data = (void *)(long)skb->data, *end = (void *)(long)skb->data_end;
  struct iphdr *ip = data;
  struct iphdr h;
  if ((void *)(ip + 1) > end) {
    if (bpf_skb_load_bytes(skb, 0, &h, sizeof h) < 0) return 1;
    ip = &h;
  }
  if (ip->protocol != 6 && ip->protocol != 17) return 1;
  k.proto = ip->protocol;
  k.saddr = ip->saddr;
  k.daddr = ip->daddr;
  __u32 off = ip->ihl * 4;
  __u32 headers = off;
  if ((ip->frag_off & bpf_htons(0x1fff)) == 0 && off >= 20 && off <= 60) {  // a later fragment has no ports
    // Ports, and for TCP its header's length (the high half of byte 12).
    __u8 l4[13] = {};
    __u32 want = k.proto == 6 ? 13 : 4;
    __u8 *p = data + off;
    if ((void *)(p + 13) <= end) {
      __builtin_memcpy(l4, p, 13);
    } else if (want == 13) {
      bpf_skb_load_bytes(skb, off, l4, 13);
    } else {
      bpf_skb_load_bytes(skb, off, l4, 4);
    }
    __builtin_memcpy(&k.sport, &l4[0], 2);
    __builtin_memcpy(&k.dport, &l4[2], 2);
    headers += k.proto == 6 ? (l4[12] >> 4) * 4 : 8;
  }
  // A buffer the kernel segments on its way out (UDP_SEGMENT, TCP's
  // segmentation offload) or joined on its way in carries the headers of
  // one of its segments and the payload of all: each segment is a packet.
  __u32 segs = skb->gso_segs;
  if (segs == 0) segs = 1;
  count(skb, &k, skb->len > headers ? skb->len - headers : 0, segs);
  return 1;
}

// Where the packet programs run: 0, on the tree's root, for every packet of
// the machine (ingress, egress); 1, on the watched processes' own cgroups
// only (ingress_scoped, egress_scoped), so that the packets of programs in
// other cgroups never enter a program of the trace. The program attaches
// one side's programs before it flips this and detaches the other side's
// after: each packet is counted by one side.
__u32 scoped = 0;

SEC("cgroup_skb/ingress")
int ingress(struct __sk_buff *skb) { return scoped ? 1 : packet(skb, 1); }

SEC("cgroup_skb/egress")
int egress(struct __sk_buff *skb) { return scoped ? 1 : packet(skb, 0); }

SEC("cgroup_skb/ingress")
int ingress_scoped(struct __sk_buff *skb) { return scoped ? packet(skb, 1) : 1; }

SEC("cgroup_skb/egress")
int egress_scoped(struct __sk_buff *skb) { return scoped ? packet(skb, 0) : 1; }
