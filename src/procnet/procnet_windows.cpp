// The Windows adapter: the IP Helper's owner-PID socket tables (iphlpapi.dll,
// bound by name on first use) and the Toolhelp process snapshot. Windows has
// one network stack, so the all-namespace tables are the plain ones, and it
// keeps no command name apart from the image, so CommandTree is Tree.
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <vector>

#include "base/dll_windows.h"
#include "procnet/owner_tables.h"
#include "procnet/procnet.h"
#include "procnet/tables.h"

namespace velmo::procnet {
namespace {

// GetExtendedTcpTable and GetExtendedUdpTable share one signature.
using GetTableFn = DWORD(WINAPI*)(PVOID table, PDWORD size, BOOL sort, ULONG af, int cls, ULONG reserved);
constexpr int kTCPOwnerPIDAll = 5;  // TCP_TABLE_OWNER_PID_ALL
constexpr int kUDPOwnerPID = 1;     // UDP_TABLE_OWNER_PID

struct IPHelper {
  GetTableFn tcp = nullptr;
  GetTableFn udp = nullptr;
};

const IPHelper& Helper() {
  static const IPHelper h = [] {
    IPHelper r;
    r.tcp = win::Bind<GetTableFn>(L"iphlpapi.dll", "GetExtendedTcpTable");
    r.udp = win::Bind<GetTableFn>(L"iphlpapi.dll", "GetExtendedUdpTable");
    return r;
  }();
  return h;
}

// The table's bytes; empty on failure.
std::vector<std::uint8_t> ReadTable(GetTableFn fn, int cls) {
  if (!fn) return {};
  return ReadOwnerTable([&](void* buf, std::uint32_t* size) -> std::uint32_t {
    DWORD n = *size;
    DWORD rc = fn(buf, &n, FALSE, AF_INET, cls, 0);
    *size = n;
    return rc;
  });
}

}  // namespace

std::vector<TCPRow> TCP() {
  auto rows = DecodeTCPOwnerTable(ReadTable(Helper().tcp, kTCPOwnerPIDAll));
  return rows ? std::move(*rows) : std::vector<TCPRow>{};
}

// The owner tables hold owners already; one row is not looked up alone.
std::optional<std::uint32_t> TCPOwner(const AddrPort&, const AddrPort&) { return std::nullopt; }
std::optional<std::uint32_t> UDPOwner(const AddrPort&, const AddrPort&) { return std::nullopt; }

std::vector<UDPRow> UDP() {
  auto rows = DecodeUDPOwnerTable(ReadTable(Helper().udp, kUDPOwnerPID));
  return rows ? std::move(*rows) : std::vector<UDPRow>{};
}

std::vector<TCPRow> TCPAllNamespaces() { return TCP(); }
std::vector<UDPRow> UDPAllNamespaces() { return UDP(); }

std::vector<TCPRow> TCPHeldBy(const std::vector<std::uint32_t>& pids) {
  std::vector<TCPRow> out = TCP();
  std::erase_if(out, [&](const TCPRow& r) {
    return r.State != kEstablished || std::find(pids.begin(), pids.end(), r.PID) == pids.end();
  });
  return out;
}

Processes Tree() {
  Processes p;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return p;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    p.names[e.th32ProcessID] = win::UTF8(e.szExeFile);
    p.parents[e.th32ProcessID] = e.th32ParentProcessID;
  }
  CloseHandle(snap);
  return p;
}

Processes CommandTree() { return Tree(); }

std::string ImagePath(std::uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return {};
  std::vector<wchar_t> buf(32768);
  DWORD n = static_cast<DWORD>(buf.size());
  BOOL ok = QueryFullProcessImageNameW(h, 0, buf.data(), &n);
  CloseHandle(h);
  return ok ? win::UTF8(buf.data(), static_cast<int>(n)) : std::string();
}

std::string ImageName(std::uint32_t pid) { return std::string(BaseName(ImagePath(pid))); }

std::vector<std::string> CommandNames(std::uint32_t pid) {
  std::string name = ImageName(pid);
  if (name.empty()) return {};
  return {std::move(name)};
}

}  // namespace velmo::procnet
