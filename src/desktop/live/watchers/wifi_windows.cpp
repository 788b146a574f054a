// The WLAN service on Windows: wlanapi.dll, bound by name on first use. The
// adapter is named by its LUID; the WLAN API wants its interface GUID, which
// the IP Helper gives. Every buffer the service returns is copied and freed
// at once; the byte layouts are read by wifi.cpp's parsers. The game-mode
// settings hold while the client handle that set them is open.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <wlanapi.h>

#include <mutex>
#include <vector>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/live/watchers/wifi.h"
#include "desktop/live/watchers/wifi_windows.h"

namespace velmo::desktop {

namespace {

struct Api {
  DWORD(WINAPI* open)(DWORD, PVOID, PDWORD, PHANDLE) = nullptr;
  DWORD(WINAPI* close)(HANDLE, PVOID) = nullptr;
  DWORD(WINAPI* query)(HANDLE, const GUID*, WLAN_INTF_OPCODE, PVOID, PDWORD, PVOID*, PWLAN_OPCODE_VALUE_TYPE) = nullptr;
  DWORD(WINAPI* set)(HANDLE, const GUID*, WLAN_INTF_OPCODE, DWORD, const void*, PVOID) = nullptr;
  DWORD(WINAPI* bssList)(HANDLE, const GUID*, const DOT11_SSID*, DOT11_BSS_TYPE, BOOL, PVOID, PWLAN_BSS_LIST*) = nullptr;
  VOID(WINAPI* freeMemory)(PVOID) = nullptr;
  NETIO_STATUS(WINAPI* luidToGuid)(const NET_LUID*, GUID*) = nullptr;
  bool ok = false;
};

const Api& api() {
  static Api a;
  static std::once_flag once;
  std::call_once(once, [] {
    auto bind = [](auto& f, const wchar_t* dll, const char* name) {
      f = win::Bind<std::remove_reference_t<decltype(f)>>(dll, name);
      return f != nullptr;
    };
    a.ok = bind(a.open, L"wlanapi.dll", "WlanOpenHandle") & bind(a.close, L"wlanapi.dll", "WlanCloseHandle") &
           bind(a.query, L"wlanapi.dll", "WlanQueryInterface") & bind(a.set, L"wlanapi.dll", "WlanSetInterface") &
           bind(a.bssList, L"wlanapi.dll", "WlanGetNetworkBssList") &
           bind(a.freeMemory, L"wlanapi.dll", "WlanFreeMemory") &
           bind(a.luidToGuid, L"iphlpapi.dll", "ConvertInterfaceLuidToGuid");
  });
  return a;
}

}  // namespace

// The service answers ERROR_INVALID_STATE for an interface that is not
// connected: no link, as a missing interface is, not a failure.
Error WLANError(std::string_view what, std::uint32_t err) {
  Errc code = err == ERROR_ACCESS_DENIED ? Errc::Permission
              : err == ERROR_NOT_FOUND || err == ERROR_INVALID_PARAMETER || err == ERROR_INVALID_STATE ? Errc::NotFound
              : err == ERROR_NOT_SUPPORTED ? Errc::Unsupported
                                           : Errc::IO;
  return Error(code, Cat(what, ": Windows error ", err));
}

namespace {

Result<GUID> adapterGUID(std::uint64_t luid) {
  if (luid == 0) return Fail(Errc::NotFound, "no adapter");
  if (!api().ok) return Fail(Errc::Unsupported, "wlanapi.dll: the WLAN service is not on this system");
  NET_LUID l{};
  l.Value = luid;
  GUID g{};
  if (NETIO_STATUS s = api().luidToGuid(&l, &g); s != NO_ERROR) return Fail(WLANError("ConvertInterfaceLuidToGuid", s));
  return g;
}

// A client handle of the WLAN service, closed with the object.
class Handle {
 public:
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_) api().close(h_, nullptr);
  }
  Result<void> Open() {
    DWORD negotiated = 0;
    if (DWORD e = api().open(2, nullptr, &negotiated, &h_); e != ERROR_SUCCESS) {
      h_ = nullptr;
      return Fail(WLANError("WlanOpenHandle", e));
    }
    return Ok();
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_ = nullptr;
};

Result<std::vector<std::uint8_t>> query(const Handle& h, const GUID& g, WLAN_INTF_OPCODE op) {
  DWORD size = 0;
  PVOID data = nullptr;
  if (DWORD e = api().query(h.get(), &g, op, nullptr, &size, &data, nullptr); e != ERROR_SUCCESS)
    return Fail(WLANError("WlanQueryInterface", e));
  std::vector<std::uint8_t> out;
  if (data) {
    auto* p = static_cast<const std::uint8_t*>(data);
    out.assign(p, p + size);
    api().freeMemory(data);
  }
  return out;
}

Result<void> setBool(const Handle& h, const GUID& g, WLAN_INTF_OPCODE op, bool flag) {
  BOOL v = flag ? 1 : 0;
  if (DWORD e = api().set(h.get(), &g, op, sizeof v, &v, nullptr); e != ERROR_SUCCESS)
    return Fail(WLANError("WlanSetInterface", e));
  return Ok();
}

// The list's total size bounds what is read: a list claiming less than its
// header or more than 4 MiB is not believed.
constexpr DWORD kMinList = 8, kMaxList = 4 << 20;

std::vector<BSS> networks(const Handle& h, const GUID& g) {
  PWLAN_BSS_LIST list = nullptr;
  DWORD e = api().bssList(h.get(), &g, nullptr, dot11_BSS_type_any, FALSE, nullptr, &list);
  std::vector<BSS> out;
  if (e == ERROR_SUCCESS && list && list->dwTotalSize >= kMinList && list->dwTotalSize <= kMaxList)
    out = parseBSSList({reinterpret_cast<const std::uint8_t*>(list), list->dwTotalSize});
  if (list) api().freeMemory(list);
  return out;
}

class Client final : public WLANClient {
 public:
  Client(std::unique_ptr<Handle> h, GUID g) : h_(std::move(h)), g_(g) {}
  Result<void> SetBackgroundScan(bool on) override {
    return setBool(*h_, g_, wlan_intf_opcode_background_scan_enabled, on);
  }
  Result<void> SetMediaStreaming(bool on) override {
    return setBool(*h_, g_, wlan_intf_opcode_media_streaming_mode, on);
  }

 private:
  std::unique_ptr<Handle> h_;  // closing it gives the settings back
  GUID g_;
};

class WindowsWLAN final : public WLAN {
 public:
  Result<Connection> Current(std::uint64_t adapter) override {
    auto g = adapterGUID(adapter);
    if (!g) return Fail(g.error());
    Handle h;
    if (auto r = h.Open(); !r) return Fail(r.error());
    auto b = query(h, *g, wlan_intf_opcode_current_connection);
    if (!b) return Fail(b.error());
    auto c = parseConnection(*b);
    if (!c) return Fail(Errc::NotFound, "the adapter is not connected");
    return *c;
  }

  int RSSI(std::uint64_t adapter) override {
    auto g = adapterGUID(adapter);
    if (!g) return 0;
    Handle h;
    if (!h.Open()) return 0;
    auto b = query(h, *g, wlan_intf_opcode_rssi);
    if (!b || b->size() < 4) return 0;
    std::uint32_t v = std::uint32_t((*b)[0]) | std::uint32_t((*b)[1]) << 8 | std::uint32_t((*b)[2]) << 16 |
                      std::uint32_t((*b)[3]) << 24;
    return static_cast<std::int32_t>(v);
  }

  std::vector<BSS> Networks(std::uint64_t adapter) override {
    auto g = adapterGUID(adapter);
    if (!g) return {};
    Handle h;
    if (!h.Open()) return {};
    return networks(h, *g);
  }

  Result<std::unique_ptr<WLANClient>> Open(std::uint64_t adapter) override {
    auto g = adapterGUID(adapter);
    if (!g) return Fail(g.error());
    auto h = std::make_unique<Handle>();
    if (auto r = h->Open(); !r) return Fail(r.error());
    return std::unique_ptr<WLANClient>(std::make_unique<Client>(std::move(h), *g));
  }
};

}  // namespace

std::unique_ptr<WLAN> NewWLAN() { return std::make_unique<WindowsWLAN>(); }

}  // namespace velmo::desktop
