// The installer's Windows side: the record of an installation in the
// uninstall key, the shortcuts through the shell's link object (no script
// text, so no quoting), the install folder's protected rights outside
// Program Files, and the running executable's own removal after the
// program has ended (a hidden cmd.exe that deletes only the installer's
// own files and then the folder if that left it empty).
#include <windows.h>
#include <aclapi.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/access_windows.h"
#include "base/companion_windows.h"
#include "base/dll_windows.h"
#include "base/environ.h"
#include "base/strings.h"
#include "desktop/core/app.h"
#include "desktop/install/firewall.h"
#include "desktop/install/install.h"
#include "desktop/install/installer.h"
#include "desktop/core/paths.h"
#include "desktop/core/texts.h"
#include "desktop/core/winreg_windows.h"

namespace velmo::desktop {
namespace win {
using namespace velmo::win;  // text, binding and system errors beside the registry
}  // namespace win
namespace {

constexpr const char* kSupportMail = "support@velmo.example";
// Users read and execute, SYSTEM and Administrators full control, inherited
// below, nothing inherited from above.
constexpr const wchar_t* kFolderDacl = L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

std::string EnvValue(const char* name) { return EnvText(name); }

std::filesystem::path P(const std::string& s) { return std::filesystem::path(win::Wide(s)); }

std::wstring OwnImage() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return buf;
}

// Paths compared as Windows does: either slash, any case.
bool SamePathOf(std::string a, std::string b) {
  for (auto* s : {&a, &b})
    for (char& c : *s) c = c == '/' ? '\\' : c;
  std::wstring wa = win::Wide(a), wb = win::Wide(b);
  return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()), TRUE) ==
         CSTR_EQUAL;
}

std::string BaseName(const std::string& p) {
  auto slash = p.find_last_of("\\/");
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string ParentOf(const std::string& p) {
  auto slash = p.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// The program's own image, opened once for the process at the first
// install system (at start) and held without write or delete sharing, so
// that no one can write it, move it aside or put another file at its name
// while the installer may still read it; let go before a staged program
// renames itself over the installed one.
class HeldImage {
 public:
  static HeldImage& Own() {
    static HeldImage h;
    return h;
  }
  void Hold(const std::wstring& path) {
    std::lock_guard lk(mu_);
    if (h_ != INVALID_HANDLE_VALUE || released_) return;
    h_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h_ == INVALID_HANDLE_VALUE) err_ = GetLastError();
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  Result<std::string> Read() {
    std::lock_guard lk(mu_);
    if (h_ == INVALID_HANDLE_VALUE)
      return Fail(win::SystemError(Errc::NotFound, "the program's own file is not held", err_));
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h_, zero, nullptr, FILE_BEGIN))
      return Fail(win::SystemError(Errc::IO, "read the program's own file", GetLastError()));
    std::string out;
    char buf[1 << 16];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(h_, buf, sizeof buf, &n, nullptr))
        return Fail(win::SystemError(Errc::IO, "read the program's own file", GetLastError()));
      if (n == 0) break;
      out.append(buf, n);
    }
    return out;
  }

 private:
  std::mutex mu_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
  DWORD err_ = ERROR_FILE_NOT_FOUND;
  bool released_ = false;
};

std::uint64_t SizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(win::Wide(path).c_str(), GetFileExInfoStandard, &d)) return 0;
  return (static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

// One command-line argument by the rules the C runtime reads it with.
std::wstring Arg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// Starts exe with the command line as given, hidden, without waiting.
Result<void> Launch(const std::wstring& exe, std::wstring line, DWORD flags) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
    return Fail(win::SystemError(Cat("start ", win::UTF8(exe)), GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Ok();
}

// The shell's link object, declared by its documented identifiers.
constexpr CLSID kShellLink = {0x00021401, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID kIShellLinkW = {0x000214F9, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID kIPersistFile = {0x0000010B, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct COM {
  decltype(&CoInitializeEx) init = win::Bind<decltype(&CoInitializeEx)>(L"ole32.dll", "CoInitializeEx");
  decltype(&CoUninitialize) uninit = win::Bind<decltype(&CoUninitialize)>(L"ole32.dll", "CoUninitialize");
  decltype(&CoCreateInstance) create = win::Bind<decltype(&CoCreateInstance)>(L"ole32.dll", "CoCreateInstance");
};
const COM& Com() {
  static const COM c;
  return c;
}

Result<void> WriteShortcut(const std::string& link, const std::string& target, const std::string& folder) {
  const COM& com = Com();
  if (!com.init || !com.uninit || !com.create) return Fail(Errc::Unsupported, "the shell's objects are missing");
  HRESULT init = com.init(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* sl = nullptr;
  IPersistFile* pf = nullptr;
  HRESULT hr = com.create(kShellLink, nullptr, CLSCTX_INPROC_SERVER, kIShellLinkW, reinterpret_cast<void**>(&sl));
  if (SUCCEEDED(hr)) hr = sl->SetPath(win::Wide(target).c_str());
  if (SUCCEEDED(hr)) hr = sl->SetWorkingDirectory(win::Wide(folder).c_str());
  if (SUCCEEDED(hr)) hr = sl->SetIconLocation(win::Wide(target).c_str(), 0);
  if (SUCCEEDED(hr)) hr = sl->SetDescription(win::Wide(texts::kShortcutComment).c_str());
  if (SUCCEEDED(hr)) hr = sl->QueryInterface(kIPersistFile, reinterpret_cast<void**>(&pf));
  if (SUCCEEDED(hr)) hr = pf->Save(win::Wide(link).c_str(), TRUE);
  if (pf) pf->Release();
  if (sl) sl->Release();
  if (SUCCEEDED(init)) com.uninit();
  if (FAILED(hr)) return Fail(win::SystemError(Cat("shortcut ", link), static_cast<unsigned long>(hr)));
  return Ok();
}

Result<void> MakeFolders(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(P(dir), ec);
  if (ec) return Fail(Errc::IO, Cat("mkdir ", dir, ": ", ec.message()));
  return Ok();
}

Result<void> ProtectFolder(const std::string& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring rights = std::wstring(L"O:BA") + kFolderDacl;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rights.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return Fail(win::SystemError(texts::kFolderRights, GetLastError()));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  std::wstring w = win::Wide(dir);
  DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                       PROTECTED_DACL_SECURITY_INFORMATION,
                                   owner, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return Fail(win::SystemError(texts::kFolderRights, rc));
  return Ok();
}

// The folders above dir, from the drive's root down.
std::vector<std::string> FoldersAbove(const std::string& dir) {
  std::vector<std::string> ups;
  for (std::size_t i = 3; i < dir.size(); ++i)
    if (dir[i] == '\\') ups.push_back(dir.substr(0, i));
  if (dir.size() >= 3) ups.insert(ups.begin(), dir.substr(0, 3));
  return ups;
}

// A junction or link is refused wherever it stands: its target's rights are
// not the path's, and whoever may change the link may point it elsewhere.
Result<void> NoLinks(const std::string& dir) {
  auto folders = FoldersAbove(dir);
  folders.push_back(dir);
  for (const auto& f : folders) {
    const DWORD a = GetFileAttributesW(win::Wide(f).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) break;  // made by us below here
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(Errc::Permission, Cat(texts::kLinkInPath, f));
  }
  return Ok();
}

// The folders the install makes get the protected rights as they are made,
// so none takes up rights inherited from a folder others may change; owned
// by the administrators once made. A folder that appears between the look
// and the making is someone else's and refused.
Result<void> MakeProtectedFolders(const std::string& dir) {
  auto folders = FoldersAbove(dir);
  folders.push_back(dir);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderDacl, SDDL_REVISION_1, &sd, nullptr))
    return Fail(win::SystemError(texts::kFolderRights, GetLastError()));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  Result<void> out = Ok();
  for (const auto& f : folders) {
    std::wstring w = win::Wide(f);
    if (GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    if (!CreateDirectoryW(w.c_str(), &sa)) {
      const DWORD err = GetLastError();
      out = err == ERROR_ALREADY_EXISTS ? Fail(Errc::Permission, Cat(texts::kUnsafeAncestor, f))
                                        : Fail(win::SystemError(Errc::IO, Cat("mkdir ", f), err));
      break;
    }
    if (out = ProtectFolder(f); !out) break;
  }
  LocalFree(sd);
  return out;
}

// Each folder above dir that exists must be one no one but the
// administrators can move aside or change (OthersCanChange).
Result<void> SafeAncestors(const std::string& dir) {
  for (const auto& up : FoldersAbove(dir)) {
    std::wstring w = win::Wide(up);
    if (GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) break;  // made by us below here
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return Fail(win::SystemError(Cat(texts::kUnsafeAncestor, up), rc));
    std::vector<AccessGrant> grants;
    if (!dacl) grants.push_back({false, 0x10000000, false});  // no list: everyone may do anything
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      auto* h = static_cast<ACE_HEADER*>(ace);
      if (h->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      grants.push_back({win::AdminSid(&a->SidStart), a->Mask, (h->AceFlags & INHERIT_ONLY_ACE) != 0});
    }
    const bool bad = OthersCanChange(owner && win::AdminSid(owner), grants, up.size() == 3);
    LocalFree(sd);
    if (bad) return Fail(Errc::Permission, Cat(texts::kUnsafeAncestor, up));
  }
  return Ok();
}

class WindowsFiles final : public SwapFiles {
 public:
  explicit WindowsFiles(std::string ownExe) : ownExe_(std::move(ownExe)) {}

  Result<void> Write(const std::string& path, std::string_view bytes, unsigned) override {
    std::wstring w = win::Wide(path);
    if (!DeleteFileW(w.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
      return Fail(win::SystemError(Cat("remove ", path), GetLastError()));
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(win::SystemError(Cat("create ", path), GetLastError()));
    DWORD err = 0;
    while (!bytes.empty() && !err) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
      if (!WriteFile(h, bytes.data(), chunk, &n, nullptr) || n == 0) err = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
      bytes.remove_prefix(n);
    }
    if (!err && !FlushFileBuffers(h)) err = GetLastError();
    CloseHandle(h);
    if (err) {
      DeleteFileW(w.c_str());
      return Fail(win::SystemError(Cat("write ", path), err));
    }
    return Ok();
  }
  Result<void> Rename(const std::string& from, const std::string& to) override {
    if (!MoveFileExW(win::Wide(from).c_str(), win::Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return Fail(win::SystemError(Cat("rename ", from), GetLastError()));
    return Ok();
  }
  // The running executable cannot go while it runs: its folder's own files
  // go after the program has ended.
  Result<void> Remove(const std::string& path) override {
    std::wstring w = win::Wide(path);
    if (DeleteFileW(w.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)
      return Ok();
    DWORD err = GetLastError();
    if (!SamePathOf(path, ownExe_)) return Fail(win::SystemError(Cat("remove ", path), err));
    return RemoveAfterExit(ParentOf(path));
  }
  void Sleep(Duration d) override { ::Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())); }
  std::int64_t UnixNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

 private:
  // cmd.exe reads its command line by its own rules, not the C runtime's:
  // the text after "/C" goes as it is, its values quoted for cmd.
  static Result<void> RemoveAfterExit(const std::string& dir) {
    auto args = UninstallArgs(dir);
    if (!args) return std::unexpected(args.error());
    wchar_t sys[MAX_PATH];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return Fail(win::SystemError("the system folder", GetLastError()));
    std::wstring cmd = std::wstring(sys, n) + L"\\cmd.exe";
    std::wstring line = L"cmd.exe /D /V:OFF";
    for (const auto& a : *args) line += L" " + win::Wide(a);
    return Launch(cmd, line, CREATE_NO_WINDOW | DETACHED_PROCESS);
  }

  std::string ownExe_;
};

class WindowsInstallSystem final : public InstallSystem {
 public:
  explicit WindowsInstallSystem(WindowsInstallPaths p)
      : p_(std::move(p)), files_(std::make_shared<WindowsFiles>(p_.OwnExe.empty() ? win::UTF8(OwnImage()) : p_.OwnExe)) {
    if (p_.OwnExe.empty()) HeldImage::Own().Hold(OwnImage());
  }

  std::string DefaultDir() override { return p_.DefaultDir; }
  std::string ExeName() override { return kInstalledExeName; }
  Result<std::string> OwnExe() override {
    if (!p_.OwnExe.empty()) return p_.OwnExe;
    std::wstring own = OwnImage();
    if (own.empty()) return Fail(Errc::NotFound, "the program's own file is unknown");
    return win::UTF8(own);
  }
  // A given own file (tests) is read by its name.
  Result<std::string> ReadOwnExe() override {
    if (!p_.OwnExe.empty()) return Read(p_.OwnExe);
    return HeldImage::Own().Read();
  }
  void ReleaseOwnExe() override {
    if (p_.OwnExe.empty()) HeldImage::Own().Release();
  }
  Result<std::string> Read(const std::string& path) override {
    std::ifstream in(P(path), std::ios::binary);
    if (!in) return Fail(Errc::IO, Cat("read ", path));
    std::string s((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return Fail(Errc::IO, Cat("read ", path));
    return s;
  }
  bool Exists(const std::string& path) override { return GetFileAttributesW(win::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }
  Result<void> MakeDirs(const std::string& dir) override {
    if (auto r = NoLinks(dir); !r) return r;
    if (p_.CheckFoldersAbove)
      if (auto r = SafeAncestors(dir); !r) return r;
    for (const auto& base : p_.Protected)
      if (UnderDir(dir, base)) return MakeFolders(dir);
    // A folder there already that is not the administrators' alone (another
    // owner, or a list that lets others write, entries for what is made
    // inside included) is never taken over where it stands: a handle opened
    // before would keep the rights it was opened with. It is moved aside
    // and removed, and the folder is made anew.
    if (Exists(dir) && !win::CheckAdminsOnly(dir, true))
      if (auto r = win::RemoveForeign(dir); !r) return r;
    if (auto r = MakeProtectedFolders(dir); !r) return r;
    return ProtectFolder(dir);
  }
  std::vector<std::string> List(const std::string& dir) override {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(P(dir), ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      if (!it->is_directory()) out.push_back(win::UTF8(it->path().filename().wstring()));
    return out;
  }
  Result<void> RemoveEmptyDir(const std::string& dir) override {
    if (!RemoveDirectoryW(win::Wide(dir).c_str())) return Fail(win::SystemError(Cat("rmdir ", dir), GetLastError()));
    return Ok();
  }
  SwapFiles& Files() override { return *files_; }

  Result<std::vector<std::string>> WriteLaunchers(const std::string& exe, const std::string& dir, bool desktop) override {
    std::vector<std::string> made;
    if (auto r = MakeFolders(ParentOf(p_.StartMenuLink)); !r) return Fail(texts::kStartMenuShortcut, r.error());
    if (auto r = WriteShortcut(p_.StartMenuLink, exe, dir); !r) return Fail(texts::kStartMenuShortcut, r.error());
    made.push_back(p_.StartMenuLink);
    if (desktop && !p_.DesktopLink.empty()) {
      if (auto r = MakeFolders(ParentOf(p_.DesktopLink)); !r) return Fail(texts::kDesktopShortcut, r.error());
      if (auto r = WriteShortcut(p_.DesktopLink, exe, dir); !r) return Fail(texts::kDesktopShortcut, r.error());
      made.push_back(p_.DesktopLink);
    }
    return made;
  }

  std::optional<InstallRecord> ReadRecord() override {
    auto k = win::Key::Open(root(), p_.Key, false);
    if (!k) return std::nullopt;
    auto str = [&](const char* name) {
      auto v = k->String(name);
      return v ? *v : std::string();
    };
    InstallRecord r;
    if (auto listed = DecodeInstallRecord(str(kListValue))) {
      r.Files = std::move(listed->Files);
      r.Launchers = std::move(listed->Launchers);
    }
    r.Version = str("DisplayVersion");
    r.Dir = str("InstallLocation");
    // A key without the lists: the installer's fixed files and shortcuts.
    if (r.Files.empty() && !r.Dir.empty()) r.Files = {JoinPath(r.Dir, kInstalledExeName, '\\')};
    if (r.Launchers.empty())
      for (const auto& l : {p_.StartMenuLink, p_.DesktopLink})
        if (!l.empty()) r.Launchers.push_back(l);
    return r;
  }

  Result<void> WriteRecord(const InstallRecord& r) override {
    auto k = win::Key::Create(root(), p_.Key);
    if (!k) return Fail(texts::kRegistry, k.error());
    const std::string exe = JoinPath(r.Dir, kInstalledExeName, '\\');
    const std::uint64_t size = (SizeOf(exe) + SizeOf(JoinPath(r.Dir, kAdapterLibName, '\\'))) / 1024;
    const std::pair<const char*, std::string> strings[] = {
        {"DisplayName", "Velmo"},
        {"Publisher", "Velmo"},
        {"URLInfoAbout", kWebSite},
        {"HelpLink", Cat("mailto:", kSupportMail)},
        {"DisplayVersion", r.Version},
        {"DisplayIcon", exe + ",0"},
        {"InstallLocation", r.Dir},
        {"UninstallString", Cat("\"", exe, "\" --uninstall")},
        {"QuietUninstallString", Cat("\"", exe, "\" --uninstall --quiet")},
        {kListValue, EncodeInstallRecord(r)},
    };
    for (const auto& [name, v] : strings)
      if (auto w = k->SetString(name, v); !w) return Fail(texts::kRegistry, w.error());
    (void)k->SetDWord("NoModify", 1);
    (void)k->SetDWord("NoRepair", 1);
    (void)k->SetDWord("EstimatedSize", static_cast<std::uint32_t>(size));
    return Ok();
  }

  Result<void> RemoveRecord() override { return win::DeleteTree(root(), p_.Key); }

  void StopOtherCopies(const std::string& exe) override {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    const DWORD self = GetCurrentProcessId();
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
      if (e.th32ProcessID == self || !SamePathOf(win::UTF8(e.szExeFile), BaseName(exe))) continue;
      HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, e.th32ProcessID);
      if (!h) continue;
      std::wstring image(32768, L'\0');
      DWORD n = static_cast<DWORD>(image.size());
      if (QueryFullProcessImageNameW(h, 0, image.data(), &n) && SamePathOf(win::UTF8(image.c_str(), static_cast<int>(n)), exe)) {
        TerminateProcess(h, 0);
        WaitForSingleObject(h, 5000);
      }
      CloseHandle(h);
    }
    CloseHandle(snap);
  }

  Result<void> Start(const std::vector<std::string>& args) override {
    if (args.empty()) return Fail(Errc::Invalid, "nothing to start");
    std::wstring line;
    for (const auto& a : args) line += (line.empty() ? L"" : L" ") + Arg(win::Wide(a));
    return Launch(win::Wide(args[0]), line, 0);
  }

  void ClearRunMark() override {
    if (!p_.RunMark.empty()) (void)files_->Remove(p_.RunMark);
  }
  // The start task is kept by the program's start-up, which wraps this.
  Result<void> EnsureStartTask(const std::string&, const std::string&, bool) override {
    return Fail(Errc::Unsupported, "the start task is not kept here");
  }
  void RemoveStartTasks() override {}
  bool HasDesktopLauncher() override { return !p_.DesktopLink.empty() && Exists(p_.DesktopLink); }
  // A running program's file cannot go: a hidden cmd.exe deletes it about
  // two seconds later, when the setup has ended.
  Result<void> RemoveSetup(const std::string& path) override {
    auto q = CmdQuote(path);
    if (!q) return std::unexpected(q.error());
    wchar_t sys[MAX_PATH];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return Fail(win::SystemError("the system folder", GetLastError()));
    std::wstring line = L"cmd.exe /D /V:OFF /C " + win::Wide(Cat("ping -n 3 127.0.0.1 >nul & del /f /q ", *q));
    return Launch(std::wstring(sys, n) + L"\\cmd.exe", line, CREATE_NO_WINDOW | DETACHED_PROCESS);
  }
  bool SamePath(const std::string& a, const std::string& b) override { return SamePathOf(a, b); }
  char Separator() override { return '\\'; }
  Result<std::string> InstallFolder(std::string_view text) override { return InstallPath(text, EnvValue("WINDIR")); }
  std::vector<std::string> Companions() override { return {kAdapterLibName}; }
  Result<std::string> ReadCompanion(const std::string& path) override {
    return win::ReadCompanion(win::Wide(path), kMaxCompanion);
  }
  Result<void> AllowDirectPath(const std::string& exe) override {
    if (!p_.FirewallRule) return {};
    return desktop::AllowDirectPath(exe);
  }
  void RemoveDirectPath() override {
    if (p_.FirewallRule) (void)RemoveDirectPathRule();
  }

 private:
  // Far above any companion's size.
  static constexpr std::size_t kMaxCompanion = 64 << 20;
  // The installation's own lists, beside the values Windows shows.
  static constexpr const char* kListValue = "VelmoInstalled";

  win::Root root() const { return p_.MachineKey ? win::Root::LocalMachine : win::Root::CurrentUser; }

  WindowsInstallPaths p_;
  std::shared_ptr<WindowsFiles> files_;
};

}  // namespace

WindowsInstallPaths DefaultWindowsInstallPaths() {
  WindowsInstallPaths p;
  std::string pf = EnvValue("ProgramW6432");
  if (pf.empty()) pf = EnvValue("ProgramFiles");
  if (pf.empty()) pf = "C:\\Program Files";
  p.DefaultDir = JoinPath(pf, "Velmo", '\\');
  p.Protected = {pf};
  if (std::string x86 = EnvValue("ProgramFiles(x86)"); !x86.empty()) p.Protected.push_back(x86);
  std::string data = EnvValue("ProgramData");
  if (data.empty()) data = "C:\\ProgramData";
  p.StartMenuLink = Cat(data, "\\Microsoft\\Windows\\Start Menu\\Programs\\Velmo.lnk");
  if (std::string pub = EnvValue("PUBLIC"); !pub.empty()) p.DesktopLink = Cat(pub, "\\Desktop\\Velmo.lnk");
  p.RunMark = Join(DirOf(DefaultPaths().Log), "running.json");
  return p;
}

std::shared_ptr<InstallSystem> NewWindowsInstallSystem(WindowsInstallPaths paths) {
  return std::make_shared<WindowsInstallSystem>(std::move(paths));
}

std::shared_ptr<InstallSystem> NewWindowsInstallSystem() { return NewWindowsInstallSystem(DefaultWindowsInstallPaths()); }

}  // namespace velmo::desktop
