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

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <memory>
#include <system_error>
#include <vector>

#include "base/detached.h"
#include "base/dll_windows.h"
#include "base/strings.h"
#include "probe/conn_windows.h"
#include "probe/dial.h"
#include "probe/echostatus.h"
#include "probe/icmp_windows.h"

namespace velmo::probe {

namespace {

// How long the system waits for one answer; the connection's thread waits
// at most about this long after a Close for the answers still owed, since
// the system writes them into their buffers.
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
  std::vector<std::uint8_t> payload;  // the request's data, kept until the answer
  std::uint16_t id = 0, seq = 0;
  std::promise<DWORD> issued;  // the send call's error, 0 when it went out
  ~Echo() {
    if (done) CloseHandle(done);
  }
};

// What a connection shares with its thread. The thread makes every echo
// call and waits for the answers: the system completes an echo through the
// thread that sent it, and so that thread, not Close, waits for the answers
// still owed. It holds this until the last of them has come back (each ends
// by its own time-out), then closes the handle and ends.
struct Line {
  Line(HANDLE icmp, bool six, IPAddr to, IPAddr from) : h(icmp), v6(six), target(to), src(from) {}
  ~Line() {
    Helper().IcmpCloseHandle(h);
    if (wake) CloseHandle(wake);
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // The thread's loop.
  void Serve() {
    std::deque<std::unique_ptr<Echo>> inflight;
    for (;;) {
      std::deque<std::unique_ptr<Echo>> send;
      bool ending;
      {
        std::lock_guard lk(mu);
        send.swap(queued);
        ending = closed;
      }
      for (auto& e : send) {
        if (ending) {
          e->issued.set_value(ERROR_OPERATION_ABORTED);
          std::lock_guard lk(mu);
          --owed;
          continue;
        }
        DWORD err = Issue(*e);
        e->issued.set_value(err);
        if (err) {
          std::lock_guard lk(mu);
          --owed;
        } else {
          inflight.push_back(std::move(e));
        }
      }
      if (ending && inflight.empty()) return;
      std::vector<HANDLE> evs{wake};
      for (auto& e : inflight) evs.push_back(e->done);
      WaitForMultipleObjects(static_cast<DWORD>(evs.size()), evs.data(), FALSE, kEchoTimeoutMs + 1000);
      // Every answered echo, not only the first the wait saw.
      std::vector<std::vector<std::uint8_t>> got;
      std::size_t answered = 0;
      for (auto it = inflight.begin(); it != inflight.end();) {
        if (WaitForSingleObject((*it)->done, 0) != WAIT_OBJECT_0) {
          ++it;
          continue;
        }
        auto m = DecodeEchoReply(v6, (*it)->reply, (*it)->payload.size(), (*it)->id, (*it)->seq);
        if (!m.empty()) got.push_back(std::move(m));
        it = inflight.erase(it);
        ++answered;
      }
      if (answered) {
        {
          std::lock_guard lk(mu);
          owed -= answered;
          if (!closed)
            for (auto& m : got) ready.push_back(std::move(m));
        }
        cv.notify_all();
      }
    }
  }

  DWORD Issue(Echo& e) {
    const ICMPHelper& hp = Helper();
    auto data = e.payload.data();
    WORD len = static_cast<WORD>(e.payload.size());
    DWORD rc;
    if (v6) {
      sockaddr_in6 s6{}, d6{};
      s6.sin6_family = d6.sin6_family = AF_INET6;
      if (src.Is6()) std::memcpy(&s6.sin6_addr, src.Bytes(), 16);
      std::memcpy(&d6.sin6_addr, target.Bytes(), 16);
      rc = hp.Icmp6SendEcho2(h, e.done, nullptr, nullptr, &s6, &d6, data, len, nullptr, e.reply.data(),
                             static_cast<DWORD>(e.reply.size()), kEchoTimeoutMs);
    } else {
      IPAddr src4 = src.Is4() ? src : IPAddr::V4(0u);
      ULONG s4 = 0, d4 = 0;
      std::memcpy(&s4, src4.Bytes(), 4);
      std::memcpy(&d4, target.Bytes(), 4);
      rc = hp.IcmpSendEcho2Ex(h, e.done, nullptr, nullptr, s4, d4, data, len, nullptr, e.reply.data(),
                              static_cast<DWORD>(e.reply.size()), kEchoTimeoutMs);
    }
    if (rc == 0) {
      DWORD err = GetLastError();
      return err == ERROR_IO_PENDING ? 0 : (err ? err : ERROR_GEN_FAILURE);
    }
    SetEvent(e.done);  // answered at once
    return 0;
  }

  const HANDLE h;
  const bool v6;
  const IPAddr target, src;
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // an echo to send, or the close
  std::mutex mu;  // what follows
  std::condition_variable cv;
  std::deque<std::unique_ptr<Echo>> queued;
  std::deque<std::vector<std::uint8_t>> ready;
  std::size_t owed = 0;  // queued or in flight
  bool closed = false;
};

class ICMPConn final : public Conn {
 public:
  explicit ICMPConn(std::shared_ptr<Line> line) : line_(std::move(line)) {}
  ~ICMPConn() override { Close(); }

  Result<void> Write(std::span<const std::uint8_t> datagram) override {
    Line& l = *line_;
    auto parts = SplitEchoRequest(l.v6, datagram);
    if (!parts) return Fail(Errc::Invalid, Cat("write ", Network(), " ", l.target, ": not an echo request"));
    auto e = std::make_unique<Echo>();
    e->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!e->done) return Fail(velmo::win::SystemError(Errc::IO, "CreateEventW", GetLastError()));
    e->id = parts->id;
    e->seq = parts->seq;
    e->payload.assign(parts->payload.begin(), parts->payload.end());
    e->reply.assign(EchoReplySize(l.v6, parts->payload.size()), 0);
    auto issued = e->issued.get_future();
    {
      std::lock_guard lk(l.mu);
      if (l.closed) return Fail(Errc::Closed, "use of closed network connection");
      if (l.owed >= kMaxInFlight) return Fail(Errc::IO, Cat("write ", Network(), " ", l.target, ": too many echoes in flight"));
      ++l.owed;
      l.queued.push_back(std::move(e));
    }
    SetEvent(l.wake);
    if (issued.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return Fail(Errc::Timeout, Cat("write ", Network(), " ", l.target, ": the echo was not sent"));
    DWORD err = issued.get();
    if (err == ERROR_OPERATION_ABORTED) return Fail(Errc::Closed, "use of closed network connection");
    if (err)
      return Fail(velmo::win::SystemError(velmo::win::ErrcOf(err), l.v6 ? "Icmp6SendEcho2" : "IcmpSendEcho2Ex", err));
    return Ok();
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buf, MonoTime deadline, MonoTime*) override {
    Line& l = *line_;
    std::unique_lock lk(l.mu);
    l.cv.wait_until(lk, deadline, [&] { return l.closed || !l.ready.empty(); });
    if (l.closed) return Fail(Errc::Closed, "use of closed network connection");
    if (l.ready.empty()) return Fail(Errc::Timeout, Cat("read ", Network(), " ", l.target, ": i/o timeout"));
    std::vector<std::uint8_t> m = std::move(l.ready.front());
    l.ready.pop_front();
    std::size_t n = std::min(m.size(), buf.size());
    std::memcpy(buf.data(), m.data(), n);
    return n;
  }

  // Returns at once: the connection's thread waits for the answers still
  // owed and then lets everything go.
  void Close() override {
    Line& l = *line_;
    {
      std::lock_guard lk(l.mu);
      if (l.closed) return;
      l.closed = true;
      l.ready.clear();
    }
    l.cv.notify_all();
    SetEvent(l.wake);
  }

  AddrPort LocalAddr() const override { return AddrPort(line_->src, 0); }
  AddrPort RemoteAddr() const override { return AddrPort(line_->target, 0); }
  std::string Network() const override { return line_->v6 ? "ip6:ipv6-icmp" : "ip4:icmp"; }

 private:
  std::shared_ptr<Line> line_;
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
  auto line = std::make_shared<Line>(handle, v6, target, src);
  if (!line->wake) return Fail(velmo::win::SystemError(Errc::IO, "CreateEventW", GetLastError()));
  try {
    StartDetached([line] { line->Serve(); });
  } catch (const std::system_error& e) {
    return Fail(Errc::IO, Cat("icmp: no thread: ", e.what()));
  }
  return std::unique_ptr<Conn>(new ICMPConn(std::move(line)));
}

}  // namespace velmo::probe
