// TUN device on a Wintun adapter. The driver's library (wintun.dll, beside the
// program) is bound by name; its functions are declared here from the
// library's public documentation. Each device is one adapter with one session:
// Read waits on the session's read event beside an event of our own that
// Close sets, then drains up to BatchSize packets from the receive ring; Write
// copies each packet into the send ring. Closing the adapter removes it, with
// every address and route on it.
#include <winsock2.h>
#include <windows.h>
#include <ifdef.h>
#include <netioapi.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/companion_windows.h"
#include "base/dll_windows.h"
#include "base/strings.h"
#include "wg/tun/tun.h"
#include "wg/tun/ring.h"
#include "wg/tun/tun_windows.h"

namespace velmo::wg {

namespace {

constexpr std::size_t kTunBatch = 128;
constexpr std::size_t kMaxPacket = 0xFFFF;  // the largest IP packet a ring carries
constexpr DWORD kRingCapacity = 0x800000;   // 8 MiB; a power of two from 128 KiB to 64 MiB
constexpr std::size_t kMaxName = 127;       // adapter names are under 128 characters

// The adapter's GUID, the same at every start: Windows then knows the network
// behind it as the one it saw before (one network profile, with the firewall
// settings given to it) rather than a new unidentified network each session.
constexpr GUID kAdapterGUID = {0xc78619f5, 0x067c, 0x4f9c, {0xb8, 0xbd, 0x88, 0x14, 0x4b, 0xd4, 0xd8, 0xfc}};

// The library's handles are opaque pointers.
using AdapterHandle = void*;
using SessionHandle = void*;

struct WintunAPI {
  AdapterHandle(WINAPI* CreateAdapter)(LPCWSTR name, LPCWSTR tunnel_type, const GUID* requested) = nullptr;
  void(WINAPI* CloseAdapter)(AdapterHandle) = nullptr;
  SessionHandle(WINAPI* StartSession)(AdapterHandle, DWORD capacity) = nullptr;
  void(WINAPI* EndSession)(SessionHandle) = nullptr;
  HANDLE(WINAPI* GetReadWaitEvent)(SessionHandle) = nullptr;
  BYTE*(WINAPI* ReceivePacket)(SessionHandle, DWORD* size) = nullptr;
  void(WINAPI* ReleaseReceivePacket)(SessionHandle, const BYTE* packet) = nullptr;
  BYTE*(WINAPI* AllocateSendPacket)(SessionHandle, DWORD size) = nullptr;
  void(WINAPI* SendPacket)(SessionHandle, const BYTE* packet) = nullptr;
  void(WINAPI* GetAdapterLUID)(AdapterHandle, NET_LUID* luid) = nullptr;
};

Result<WintunAPI> BindWintun(const std::wstring& path) {
  auto loaded = velmo::win::LoadCompanion(path);
  if (!loaded && loaded.error().Code() != Errc::NotFound) return Fail(Error::Wrap("tun", loaded.error()));
  if (!loaded)
    return Fail(Error::Wrap(Errc::NotFound,
                            Cat("tun: ", velmo::win::UTF8(path.c_str()),
                                " cannot be loaded: wintun.dll must be placed beside the program"),
                            loaded.error()));
  void* m = *loaded;
  WintunAPI api;
  const char* missing = nullptr;
  auto bind = [&](auto& fn, const char* name) {
    fn = velmo::win::ExportAs<std::remove_reference_t<decltype(fn)>>(m, name);
    if (!fn && !missing) missing = name;
  };
  bind(api.CreateAdapter, "WintunCreateAdapter");
  bind(api.CloseAdapter, "WintunCloseAdapter");
  bind(api.StartSession, "WintunStartSession");
  bind(api.EndSession, "WintunEndSession");
  bind(api.GetReadWaitEvent, "WintunGetReadWaitEvent");
  bind(api.ReceivePacket, "WintunReceivePacket");
  bind(api.ReleaseReceivePacket, "WintunReleaseReceivePacket");
  bind(api.AllocateSendPacket, "WintunAllocateSendPacket");
  bind(api.SendPacket, "WintunSendPacket");
  bind(api.GetAdapterLUID, "WintunGetAdapterLUID");
  if (missing)
    return Fail(Errc::Unsupported, Cat("tun: ", velmo::win::UTF8(path.c_str()), " has no ", missing,
                                       ": not a Wintun library"));
  return api;
}

// The library beside the program, bound once it is found; a failure is
// not kept, so a library placed later is found by the next call.
Result<const WintunAPI*> Wintun() {
  static std::mutex mu;
  static std::unique_ptr<WintunAPI> bound;
  std::lock_guard lock(mu);
  if (bound) return bound.get();
  auto api = BindWintun(velmo::win::ProgramFolder() + L"wintun.dll");
  if (!api) return Fail(api.error());
  bound = std::make_unique<WintunAPI>(*api);
  return bound.get();
}

Error Win32(std::string what, DWORD err) { return velmo::win::SystemError(velmo::win::ErrcOf(err), std::move(what), err); }

Error ClosedError() { return Error(Errc::Closed, "tun: device closed"); }

class SessionReceive final : public ReceiveRing {
 public:
  SessionReceive(const WintunAPI& api, SessionHandle s) : api_(api), s_(s) {}
  RingPacket Receive() override {
    DWORD size = 0;
    BYTE* p = api_.ReceivePacket(s_, &size);
    if (p) return {RingStatus::Packet, p, size};
    err = GetLastError();
    if (err == ERROR_NO_MORE_ITEMS) return {RingStatus::Empty, nullptr, 0};
    if (err == ERROR_HANDLE_EOF) return {RingStatus::Ended, nullptr, 0};
    return {RingStatus::Failed, nullptr, 0};
  }
  void Release(const std::uint8_t* d) override { api_.ReleaseReceivePacket(s_, d); }
  DWORD err = 0;

 private:
  const WintunAPI& api_;
  SessionHandle s_;
};

class SessionSend final : public SendRing {
 public:
  SessionSend(const WintunAPI& api, SessionHandle s) : api_(api), s_(s) {}
  std::uint8_t* Allocate(std::size_t size, RingStatus& why) override {
    BYTE* p = api_.AllocateSendPacket(s_, static_cast<DWORD>(size));
    if (p) return p;
    err = GetLastError();
    why = err == ERROR_BUFFER_OVERFLOW ? RingStatus::Empty
          : err == ERROR_HANDLE_EOF    ? RingStatus::Ended
                                       : RingStatus::Failed;
    return nullptr;
  }
  void Send(std::uint8_t* d) override { api_.SendPacket(s_, d); }
  DWORD err = 0;

 private:
  const WintunAPI& api_;
  SessionHandle s_;
};

class WintunTun final : public Tun, public TunInterface {
 public:
  explicit WintunTun(const WintunAPI& api) : api_(api) {}
  ~WintunTun() override { (void)Close(); }

  Result<void> Init(const std::string& name, int mtu) {
    if (name.empty() || name.size() > kMaxName) return Fail(Errc::Invalid, Cat("tun: bad adapter name ", Quote(name)));
    if (mtu < 576 || mtu > 65535) return Fail(Errc::Invalid, Cat("tun: bad MTU ", mtu));
    std::wstring wname = velmo::win::Wide(name);
    adapter_ = api_.CreateAdapter(wname.c_str(), L"Velmo", &kAdapterGUID);
    if (!adapter_) return Fail(Win32(Cat("tun: create adapter ", Quote(name)), GetLastError()));
    NET_LUID luid{};
    api_.GetAdapterLUID(adapter_, &luid);
    luid_ = luid.Value;
    session_ = api_.StartSession(adapter_, kRingCapacity);
    if (!session_) return Fail(Win32("tun: start session", GetLastError()));
    read_event_ = api_.GetReadWaitEvent(session_);  // the session's own; never closed by us
    close_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!close_event_) return Fail(Win32("tun: CreateEventW", GetLastError()));
    name_ = name;
    mtu_ = mtu;
    return Ok();
  }

  Result<std::size_t> Read(Buffers bufs, std::span<std::size_t> sizes, std::size_t offset) override {
    std::shared_lock lk(mu_);
    std::lock_guard rlk(read_mu_);
    std::size_t want = std::min({bufs.size(), sizes.size(), kTunBatch});
    if (want == 0) return std::size_t{0};
    for (auto& b : bufs.first(want))
      if (b.size() <= offset) return Fail(Errc::Invalid, "tun: buffer smaller than the offset");
    SessionReceive ring(api_, session_);
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return Fail(ClosedError());
      Drained d = DrainRing(ring, bufs.first(want), sizes.first(want), offset);
      if (d.count > 0) return d.count;
      if (d.last == RingStatus::Ended) return Fail(Error(Errc::Closed, "tun: adapter removed"));
      if (d.last == RingStatus::Failed) return Fail(Win32("tun: receive", ring.err));
      if (d.last != RingStatus::Empty) continue;  // only dropped packets: read on
      HANDLE evs[2] = {read_event_, close_event_};
      DWORD w = WaitForMultipleObjects(2, evs, FALSE, INFINITE);
      if (w == WAIT_FAILED) return Fail(Win32("tun: wait", GetLastError()));
    }
  }

  Result<std::size_t> Write(Buffers bufs, std::size_t offset) override {
    std::shared_lock lk(mu_);
    if (closed_.load(std::memory_order_acquire)) return Fail(ClosedError());
    SessionSend ring(api_, session_);
    Filled f = FillRing(ring, bufs, offset, kMaxPacket);
    if (f.last == RingStatus::Ended && f.count == 0) return Fail(Error(Errc::Closed, "tun: adapter removed"));
    if (f.last == RingStatus::Failed && f.count == 0) return Fail(Win32("tun: send", ring.err));
    return f.count;
  }

  std::size_t BatchSize() const override { return kTunBatch; }

  // The adapter is asked for each time, as Wintun and the system know it
  // now: one removed under the device (its driver gone, the adapter
  // deleted) is Errc::NotFound here, not the MTU it was made with.
  Result<int> MTU() override {
    std::shared_lock lk(mu_);
    if (closed_.load()) return Fail(ClosedError());
    using GetIfEntry2Fn = DWORD(WINAPI*)(PMIB_IF_ROW2 row);
    static const auto get = velmo::win::Bind<GetIfEntry2Fn>(L"iphlpapi.dll", "GetIfEntry2");
    if (!get) return Fail(Errc::Unsupported, "tun: the system's interface table cannot be read");
    NET_LUID luid{};
    api_.GetAdapterLUID(adapter_, &luid);
    MIB_IF_ROW2 row{};
    row.InterfaceLuid = luid;
    if (DWORD err = get(&row); err != NO_ERROR) {
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_NOT_FOUND || err == ERROR_INVALID_PARAMETER)
        return Fail(Errc::NotFound, Cat("tun: adapter ", Quote(name_), " removed"));
      return Fail(Win32(Cat("tun: adapter ", Quote(name_)), err));
    }
    return mtu_;
  }

  Result<std::string> Name() override { return name_; }
  std::uint64_t InterfaceID() const override { return luid_; }

  void Events(TunEventFunc fn) override {
    // The adapter is up while it exists; its MTU is the IPv4 setting the
    // adapter's configuration writes.
    std::lock_guard lk(ev_mu_);
    events_ = std::move(fn);
    if (events_) events_(TunEvent{TunEvent::Up, mtu_});
  }

  Result<void> Close() override {
    if (closed_.exchange(true)) return Ok();
    if (close_event_) SetEvent(close_event_);
    std::unique_lock lk(mu_);  // waits for Read and Write to leave
    if (session_) api_.EndSession(session_);
    if (adapter_) api_.CloseAdapter(adapter_);
    if (close_event_) CloseHandle(close_event_);
    session_ = adapter_ = nullptr;
    close_event_ = nullptr;
    return Ok();
  }

 private:
  const WintunAPI& api_;
  AdapterHandle adapter_ = nullptr;
  SessionHandle session_ = nullptr;
  HANDLE read_event_ = nullptr, close_event_ = nullptr;
  std::string name_;
  std::uint64_t luid_ = 0;
  int mtu_ = 0;
  std::atomic<bool> closed_{false};
  std::shared_mutex mu_;  // shared by Read/Write, exclusive by Close
  std::mutex read_mu_;
  std::mutex ev_mu_;
  TunEventFunc events_;
};

}  // namespace

Result<void> CheckWintun(const std::wstring& path) {
  auto api = BindWintun(path);
  if (!api) return Fail(api.error());
  return Ok();
}

Result<std::unique_ptr<Tun>> CreateTun(const std::string& name, int mtu) {
  auto api = Wintun();
  if (!api) return Fail(api.error());
  auto t = std::make_unique<WintunTun>(**api);
  if (auto r = t->Init(name, mtu); !r) return Fail(r.error());
  return std::unique_ptr<Tun>(std::move(t));
}

}  // namespace velmo::wg
