// ICMP echo on Windows through the IP Helper's echo calls (iphlpapi.dll,
// bound by name): no socket or privilege is needed. Each Write hands one
// echo request to the system asynchronously; Read waits for the answers and
// gives each back as the ICMP message it stands for (echostatus.h), so the
// probers read the same messages as from a socket.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <memory>
#include <vector>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "probe/conn_windows.h"
#include "probe/dial.h"
#include "probe/echostatus.h"
#include "probe/icmp_windows.h"

namespace velmo::probe {

namespace {

// How long the system waits for one answer. A Close waits at most this long
// for the answers still owed, since the system writes them into our buffers.
constexpr DWORD kEchoTimeoutMs = 3000;
// Echoes in flight at once: one wait covers at most 64 handles, the close
// event among them.
constexpr std::size_t kMaxInFlight = 60;

// The answer record of the IPv6 echo call, which this toolchain's headers
// lack: the source in the packed layout the IP Helper uses, the status and
// the round trip; the answer's data follows the record.
#pragma pack(push, 1)
struct IPv6AddressEx {
  USHORT port;
  ULONG flowinfo;
  USHORT addr[8];
  ULONG scope_id;
};
#pragma pack(pop)
struct ICMPv6EchoReply {
  IPv6AddressEx address;
  ULONG status;
  unsigned int round_trip_ms;
};

const ICMPHelper& Helper() {
  static const ICMPHelper h = [] {
    ICMPHelper r;
    void* m = velmo::win::SystemLibrary(L"iphlpapi.dll");
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(velmo::win::Export(m, name));
    };
    bind(r.IcmpCreateFile, "IcmpCreateFile");
    bind(r.Icmp6CreateFile, "Icmp6CreateFile");
    bind(r.IcmpCloseHandle, "IcmpCloseHandle");
    bind(r.IcmpSendEcho2Ex, "IcmpSendEcho2Ex");
    bind(r.Icmp6SendEcho2, "Icmp6SendEcho2");
    bind(r.IcmpParseReplies, "IcmpParseReplies");
    bind(r.Icmp6ParseReplies, "Icmp6ParseReplies");
    return r;
  }();
  return h;
}

struct Echo {
  HANDLE done = nullptr;
  std::vector<std::uint8_t> reply;
  std::size_t payload = 0;
  std::uint16_t id = 0, seq = 0;
  ~Echo() {
    if (done) CloseHandle(done);
  }
};

class ICMPConn final : public Conn {
 public:
  ICMPConn(HANDLE h, bool v6, const IPAddr& target, const IPAddr& src)
      : h_(h), v6_(v6), target_(target), src_(src), wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~ICMPConn() override { Close(); }

  Result<void> Write(std::span<const std::uint8_t> datagram) override {
    auto parts = SplitEchoRequest(v6_, datagram);
    if (!parts) return Fail(Errc::Invalid, Cat("write ", Network(), " ", target_, ": not an echo request"));
    std::lock_guard lk(mu_);
    if (closed_) return Fail(Errc::Closed, "use of closed network connection");
    if (inflight_.size() >= kMaxInFlight) return Fail(Errc::IO, Cat("write ", Network(), " ", target_, ": too many echoes in flight"));
    auto e = std::make_unique<Echo>();
    e->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!e->done) return Fail(velmo::win::SystemError(Errc::IO, "CreateEventW", GetLastError()));
    e->id = parts->id;
    e->seq = parts->seq;
    e->payload = parts->payload.size();
    e->reply.assign(EchoReplySize(v6_, parts->payload.size()), 0);
    auto data = const_cast<std::uint8_t*>(parts->payload.data());
    WORD len = static_cast<WORD>(parts->payload.size());
    const ICMPHelper& h = Helper();
    DWORD rc;
    if (v6_) {
      sockaddr_in6 src{}, dst{};
      src.sin6_family = dst.sin6_family = AF_INET6;
      if (src_.Is6()) std::memcpy(&src.sin6_addr, src_.Bytes(), 16);
      std::memcpy(&dst.sin6_addr, target_.Bytes(), 16);
      rc = h.Icmp6SendEcho2(h_, e->done, nullptr, nullptr, &src, &dst, data, len, nullptr, e->reply.data(),
                            static_cast<DWORD>(e->reply.size()), kEchoTimeoutMs);
    } else {
      IPAddr src4 = src_.Is4() ? src_ : IPAddr::V4(0u);
      ULONG s = 0, d = 0;
      std::memcpy(&s, src4.Bytes(), 4);
      std::memcpy(&d, target_.Bytes(), 4);
      rc = h.IcmpSendEcho2Ex(h_, e->done, nullptr, nullptr, s, d, data, len, nullptr, e->reply.data(),
                             static_cast<DWORD>(e->reply.size()), kEchoTimeoutMs);
    }
    if (rc == 0) {
      DWORD err = GetLastError();
      if (err != ERROR_IO_PENDING)
        return Fail(velmo::win::SystemError(velmo::win::ErrcOf(err), v6_ ? "Icmp6SendEcho2" : "IcmpSendEcho2Ex", err));
    } else {
      SetEvent(e->done);  // answered at once
    }
    inflight_.push_back(std::move(e));
    SetEvent(changed_);
    return Ok();
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buf, MonoTime deadline, MonoTime*) override {
    std::unique_lock rlk(read_mu_);
    for (;;) {
      std::vector<HANDLE> evs;
      {
        std::lock_guard lk(mu_);
        if (closed_) return Fail(Errc::Closed, "use of closed network connection");
        if (!ready_.empty()) {
          std::vector<std::uint8_t> m = std::move(ready_.front());
          ready_.pop_front();
          std::size_t n = std::min(m.size(), buf.size());
          std::memcpy(buf.data(), m.data(), n);
          return n;
        }
        evs.push_back(wake_);
        evs.push_back(changed_);
        for (auto& e : inflight_) evs.push_back(e->done);
      }
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) return Fail(Errc::Timeout, Cat("read ", Network(), " ", target_, ": i/o timeout"));
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      DWORD w = WaitForMultipleObjects(static_cast<DWORD>(evs.size()), evs.data(), FALSE,
                                       static_cast<DWORD>(std::min<long long>(ms, 0x7fffffff)));
      if (w == WAIT_FAILED) return Fail(velmo::win::SystemError(Errc::IO, "wait", GetLastError()));
      if (w == WAIT_OBJECT_0) return Fail(Errc::Closed, "use of closed network connection");
      if (w == WAIT_OBJECT_0 + 1) ResetEvent(changed_);
      Collect();
    }
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      SetEvent(wake_);
    }
    std::lock_guard rlk(read_mu_);  // the reader has left
    // The system still owes the answers in flight and writes them into
    // their buffers: wait for them (each ends by its own time-out).
    for (auto& e : inflight_) WaitForSingleObject(e->done, kEchoTimeoutMs + 1000);
    inflight_.clear();
    Helper().IcmpCloseHandle(h_);
    CloseHandle(wake_);
    CloseHandle(changed_);
  }

  AddrPort LocalAddr() const override { return AddrPort(src_, 0); }
  AddrPort RemoteAddr() const override { return AddrPort(target_, 0); }
  std::string Network() const override { return v6_ ? "ip6:ipv6-icmp" : "ip4:icmp"; }

 private:
  // Moves the messages of every answered echo to ready_: an echo still
  // waiting does not hold up the answers behind it (nor would its signalled
  // neighbours let the reader's wait rest).
  void Collect() {
    std::lock_guard lk(mu_);
    for (auto it = inflight_.begin(); it != inflight_.end();) {
      if (WaitForSingleObject((*it)->done, 0) != WAIT_OBJECT_0) {
        ++it;
        continue;
      }
      auto m = DecodeEchoReply(v6_, (*it)->reply, (*it)->payload, (*it)->id, (*it)->seq);
      if (!m.empty()) ready_.push_back(std::move(m));
      it = inflight_.erase(it);
    }
  }

  HANDLE h_;
  bool v6_;
  IPAddr target_, src_;
  HANDLE wake_;
  HANDLE changed_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // an echo was sent
  std::mutex mu_;       // inflight_, ready_, closed_
  std::mutex read_mu_;  // one reader at a time, and Close after it
  std::deque<std::unique_ptr<Echo>> inflight_;
  std::deque<std::vector<std::uint8_t>> ready_;
  bool closed_ = false;
};

}  // namespace

const ICMPHelper& ICMP() { return Helper(); }

std::size_t EchoReplySize(bool v6, std::size_t payload) {
  // One answer, its data, room for an ICMP error's quoted packet, and the
  // IO_STATUS_BLOCK the system may put after it.
  return (v6 ? sizeof(ICMPv6EchoReply) : sizeof(ICMP_ECHO_REPLY)) + payload + 8 + 128;
}

std::vector<std::uint8_t> DecodeEchoReply(bool v6, std::span<std::uint8_t> reply, std::size_t payload, std::uint16_t id,
                                          std::uint16_t seq) {
  const ICMPHelper& h = Helper();
  if (v6) {
    if (!h.Icmp6ParseReplies || h.Icmp6ParseReplies(reply.data(), static_cast<DWORD>(reply.size())) == 0) return {};
    ICMPv6EchoReply r;
    std::memcpy(&r, reply.data(), sizeof r);
    // The data follows the answer in the buffer.
    auto data = reply.subspan(sizeof r);
    data = data.first(std::min(payload, data.size()));
    return MessageOfEchoStatus(true, r.status, id, seq, r.status == 0 ? data : std::span<std::uint8_t>());
  }
  if (!h.IcmpParseReplies || h.IcmpParseReplies(reply.data(), static_cast<DWORD>(reply.size())) == 0) return {};
  ICMP_ECHO_REPLY r;
  std::memcpy(&r, reply.data(), sizeof r);
  std::span<const std::uint8_t> data;
  auto base = reinterpret_cast<std::uintptr_t>(reply.data());
  auto at = reinterpret_cast<std::uintptr_t>(r.Data);
  // Data the system points outside our buffer is not read.
  if (r.Status == 0 && r.DataSize > 0 && at >= base && at - base <= reply.size() && r.DataSize <= reply.size() - (at - base))
    data = std::span<const std::uint8_t>(reply.data() + (at - base), r.DataSize);
  return MessageOfEchoStatus(false, r.Status, id, seq, data);
}

Result<std::unique_ptr<Conn>> DialICMPFrom(const IPAddr& target_in, const IPAddr& src_in) {
  IPAddr target = target_in.Unmap();
  IPAddr src = src_in.Unmap();
  if (!target.IsValid()) return Fail(Errc::Invalid, "icmp: no target address");
  bool v6 = !target.Is4();
  const ICMPHelper& h = Helper();
  const char* need = nullptr;
  if (v6) {
    need = !h.Icmp6CreateFile ? "Icmp6CreateFile" : !h.Icmp6SendEcho2 ? "Icmp6SendEcho2"
         : !h.Icmp6ParseReplies ? "Icmp6ParseReplies" : nullptr;
  } else {
    need = !h.IcmpCreateFile ? "IcmpCreateFile" : !h.IcmpSendEcho2Ex ? "IcmpSendEcho2Ex"
         : !h.IcmpParseReplies ? "IcmpParseReplies" : nullptr;
  }
  if (need || !h.IcmpCloseHandle) return Fail(Errc::Unsupported, Cat("icmp: iphlpapi.dll: ", need ? need : "IcmpCloseHandle", " not found"));
  HANDLE handle = v6 ? h.Icmp6CreateFile() : h.IcmpCreateFile();
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return Fail(Error::Wrap(Cat("dial ", v6 ? "ip6:ipv6-icmp " : "ip4:icmp ", target),
                            velmo::win::SystemError(velmo::win::ErrcOf(err), v6 ? "Icmp6CreateFile" : "IcmpCreateFile", err)));
  }
  return std::unique_ptr<Conn>(new ICMPConn(handle, v6, target, src));
}

}  // namespace velmo::probe
