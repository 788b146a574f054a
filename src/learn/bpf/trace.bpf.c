// The kernel side of the Linux network trace: every IPv4 TCP and UDP packet
// that passes the cgroup tree, with its size, addresses, ports and the
// process that owns its socket, sent to the program through a ring buffer.
//
// The packet hooks see no process; the socket hooks that run in the owning
// process's context (socket creation, connect, sendmsg and recvmsg of UDP,
// and every send and receive) record the socket's cookie with that process,
// and a packet carries the process recorded for its socket's cookie.
#include "vmlinux.h"

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

char LICENSE[] SEC("license") = "GPL";

struct owner {
  __u32 pid;
};

// Socket cookie to its process; the oldest are dropped first.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, __u64);
  __type(value, struct owner);
} owners SEC(".maps");

// One packet, as the program reads it (see bpftrace_linux.cpp).
struct event {
  __u64 cookie;
  __u32 pid;
  __u32 size;
  __u32 saddr;  // network order
  __u32 daddr;
  __u16 sport;  // network order
  __u16 dport;
  __u8 proto;   // 6 TCP, 17 UDP
  __u8 recv;
  __u8 pad[2];
};

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 8 << 20);
} events SEC(".maps");

// When narrowed is set, the packets of processes other than these are left
// out (those whose process is not known yet still go).
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 4096);
  __type(key, __u32);
  __type(value, __u8);
} watched SEC(".maps");

__u32 narrowed = 0;

static __always_inline void remember(__u64 cookie) {
  if (!cookie) return;
  struct owner o = {.pid = bpf_get_current_pid_tgid() >> 32};
  if (!o.pid) return;
  struct owner *had = bpf_map_lookup_elem(&owners, &cookie);
  if (had && had->pid == o.pid) return;
  bpf_map_update_elem(&owners, &cookie, &o, BPF_ANY);
}

SEC("cgroup/sock_create")
int sock_create(struct bpf_sock *ctx) {
  remember(bpf_get_socket_cookie(ctx));
  return 1;
}

SEC("cgroup/connect4")
int connect4(struct bpf_sock_addr *ctx) {
  remember(bpf_get_socket_cookie(ctx));
  return 1;
}

SEC("cgroup/sendmsg4")
int sendmsg4(struct bpf_sock_addr *ctx) {
  remember(bpf_get_socket_cookie(ctx));
  return 1;
}

SEC("cgroup/recvmsg4")
int recvmsg4(struct bpf_sock_addr *ctx) {
  remember(bpf_get_socket_cookie(ctx));
  return 1;
}

// Every send and receive, in the process's context: also the sockets a
// server accepted, which no hook above saw made.
SEC("tp_btf/sock_send_length")
int BPF_PROG(send_length, struct sock *sk, int ret, int flags) {
  remember(bpf_get_socket_cookie(sk));
  return 0;
}

SEC("tp_btf/sock_recv_length")
int BPF_PROG(recv_length, struct sock *sk, int ret, int flags) {
  remember(bpf_get_socket_cookie(sk));
  return 0;
}

static __always_inline int packet(struct __sk_buff *skb, __u8 recv) {
  if (skb->protocol != bpf_htons(0x0800)) return 1;  // IPv4 only
  struct iphdr ip;
  if (bpf_skb_load_bytes(skb, 0, &ip, sizeof ip) < 0) return 1;
  if (ip.protocol != 6 && ip.protocol != 17) return 1;
  __u16 ports[2] = {0, 0};
  if ((ip.frag_off & bpf_htons(0x1fff)) == 0)  // a later fragment has no ports
    bpf_skb_load_bytes(skb, ip.ihl * 4, ports, sizeof ports);
  __u64 cookie = bpf_get_socket_cookie(skb);
  struct owner *o = cookie ? bpf_map_lookup_elem(&owners, &cookie) : 0;
  if (o && narrowed && !bpf_map_lookup_elem(&watched, &o->pid)) return 1;
  struct event *e = bpf_ringbuf_reserve(&events, sizeof *e, 0);
  if (!e) return 1;  // no room: the packet is not traced
  e->cookie = cookie;
  e->pid = o ? o->pid : 0;
  e->size = skb->len;
  e->saddr = ip.saddr;
  e->daddr = ip.daddr;
  e->sport = ports[0];
  e->dport = ports[1];
  e->proto = ip.protocol;
  e->recv = recv;
  e->pad[0] = e->pad[1] = 0;
  // The reader is woken only once a batch has gathered; it also reads on its
  // own every 100 ms, so a quiet line's packets wait no longer than that.
  __u64 wake = bpf_ringbuf_query(&events, BPF_RB_AVAIL_DATA) >= (256 << 10) ? BPF_RB_FORCE_WAKEUP : BPF_RB_NO_WAKEUP;
  bpf_ringbuf_submit(e, wake);
  return 1;
}

SEC("cgroup_skb/ingress")
int ingress(struct __sk_buff *skb) { return packet(skb, 1); }

SEC("cgroup_skb/egress")
int egress(struct __sk_buff *skb) { return packet(skb, 0); }
