// What the program views read of processes on Windows: image paths and the
// session of a process from the kernel, the description from the file's
// version resource (version.dll, bound by name), the active services and
// the processes that host them from the service manager.
#include <windows.h>

#include <cwctype>
#include <vector>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "learn/programs.h"
#include "procnet/procnet.h"

namespace velmo::learn {

namespace {

using win::UTF8;
using win::Wide;

struct Version {
  using SizeFn = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
  using InfoFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
  using QueryFn = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
  SizeFn size = nullptr;
  InfoFn info = nullptr;
  QueryFn query = nullptr;
};

const Version& V() {
  static const Version v = [] {
    Version r;
    void* m = win::SystemLibrary(L"version.dll");
    r.size = win::ExportAs<Version::SizeFn>(m, "GetFileVersionInfoSizeW");
    r.info = win::ExportAs<Version::InfoFn>(m, "GetFileVersionInfoW");
    r.query = win::ExportAs<Version::QueryFn>(m, "VerQueryValueW");
    return r;
  }();
  return v;
}

class WindowsProgramInfo final : public ProgramInfo {
 public:
  std::string ImagePath(std::uint32_t pid) override { return procnet::ImagePath(pid); }

  bool InUserSession(std::uint32_t pid) override {
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid, &session)) return false;
    return session != 0;  // session 0 holds the services only
  }

  std::string OwnExe() override {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    auto slash = buf.find_last_of(L"\\/");
    return UTF8(buf.substr(slash == std::wstring::npos ? 0 : slash + 1).c_str());
  }

  // The Windows folder as the environment names it (%SystemRoot%), not only
  // system32: the programs under it are all the system's.
  std::string SystemFolder() override {
    wchar_t buf[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"SystemRoot", buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    std::wstring w(buf, n);
    CharLowerBuffW(w.data(), static_cast<DWORD>(w.size()));
    return UTF8(w.c_str());
  }

  std::string Description(const std::string& path) override {
    const Version& v = V();
    if (!v.size || !v.info || !v.query) return {};
    std::wstring p = Wide(path);
    DWORD ignored = 0;
    DWORD size = v.size(p.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<std::uint8_t> data(size);
    if (!v.info(p.c_str(), 0, size, data.data())) return {};
    // The first language and code page the resource lists, then the US
    // English, Russian and neutral tables.
    std::vector<std::wstring> tables;
    void* tr = nullptr;
    UINT trLen = 0;
    if (v.query(data.data(), L"\\VarFileInfo\\Translation", &tr, &trLen) && trLen >= 4) {
      auto* w = static_cast<const WORD*>(tr);
      wchar_t t[16];
      swprintf(t, 16, L"%04x%04x", w[0], w[1]);
      tables.push_back(t);
    }
    tables.push_back(L"040904b0");
    tables.push_back(L"040904e4");
    tables.push_back(L"041904b0");
    tables.push_back(L"000004b0");
    for (const auto& t : tables) {
      void* val = nullptr;
      UINT len = 0;
      std::wstring key = L"\\StringFileInfo\\" + t + L"\\FileDescription";
      if (v.query(data.data(), key.c_str(), &val, &len) && val && len > 0) {
        std::wstring d(static_cast<const wchar_t*>(val), len);
        while (!d.empty() && (d.back() == L'\0' || std::iswspace(d.back()))) d.pop_back();
        if (!d.empty()) return UTF8(d.c_str());
      }
    }
    return {};
  }

  std::unordered_map<std::uint32_t, std::vector<std::string>> Services() override {
    std::unordered_map<std::uint32_t, std::vector<std::string>> out;
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
    if (!scm) return out;
    std::vector<std::uint8_t> buf(64 * 1024);
    DWORD resume = 0;
    for (;;) {
      DWORD needed = 0, count = 0;
      BOOL ok = EnumServicesStatusExW(scm, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE, buf.data(),
                                      static_cast<DWORD>(buf.size()), &needed, &count, &resume, nullptr);
      DWORD err = ok ? 0 : GetLastError();
      if (!ok && err != ERROR_MORE_DATA) break;
      auto* rows = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
      for (DWORD i = 0; i < count; ++i)
        if (rows[i].ServiceStatusProcess.dwProcessId != 0)
          out[rows[i].ServiceStatusProcess.dwProcessId].push_back(UTF8(rows[i].lpServiceName));
      if (ok) break;
      if (count == 0) buf.resize(std::max<std::size_t>(buf.size() * 2, needed));
    }
    CloseServiceHandle(scm);
    return out;
  }
};

}  // namespace

std::shared_ptr<ProgramInfo> NewProgramInfo() { return std::make_shared<WindowsProgramInfo>(); }

}  // namespace velmo::learn
