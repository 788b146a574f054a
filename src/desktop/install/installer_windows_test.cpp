// The Windows install system with its folders under a temporary folder and
// the uninstall key under the user's hive.
#include <windows.h>
#include <objbase.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/companion_windows.h"
#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/install/install.h"
#include "desktop/install/installer.h"
#include "desktop/core/texts.h"
#include "desktop/core/winreg_windows.h"

namespace velmo::desktop {
namespace win {
using namespace velmo::win;  // text, binding and system errors beside the registry
}  // namespace win
namespace {

namespace fs = std::filesystem;

std::string U8(const fs::path& p) { return win::UTF8(p.wstring()); }

struct Sandbox {
  fs::path root = fs::temp_directory_path() / Cat("velmo-install-", GetCurrentProcessId(), "-", GetTickCount64());
  WindowsInstallPaths paths;
  Sandbox() {
    fs::create_directories(root / "dl");
    paths.DefaultDir = U8(root / "Program Files" / "Velmo");
    paths.Protected = {U8(root / "Program Files")};
    paths.StartMenuLink = U8(root / "Start Menu" / "Programs" / "Velmo.lnk");
    paths.DesktopLink = U8(root / "Public" / "Desktop" / "Velmo.lnk");
    paths.MachineKey = false;
    paths.Key = Cat("Software\\VelmoTest\\Uninstall-", GetCurrentProcessId(), "-", GetTickCount64());
    paths.RunMark = U8(root / "running.json");
    paths.OwnExe = U8(root / "dl" / "Velmo-setup.exe");
    paths.CheckFoldersAbove = false;  // the temporary folder is the user's own
    paths.FirewallRule = false;
    std::ofstream(root / "dl" / "Velmo-setup.exe", std::ios::binary) << std::string(3000, 'x');
  }
  ~Sandbox() {
    (void)win::DeleteTree(win::Root::CurrentUser, paths.Key);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The target of a shortcut, read back through the shell's link object.
std::string LinkTarget(const std::string& link) {
  using CreateFn = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
  using InitFn = HRESULT(WINAPI*)(LPVOID, DWORD);
  static const auto init = win::Bind<InitFn>(L"ole32.dll", "CoInitializeEx");
  static const auto create = win::Bind<CreateFn>(L"ole32.dll", "CoCreateInstance");
  constexpr CLSID kShellLink = {0x00021401, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  constexpr IID kIShellLinkW = {0x000214F9, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  constexpr IID kIPersistFile = {0x0000010B, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  init(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* sl = nullptr;
  IPersistFile* pf = nullptr;
  std::string out;
  if (SUCCEEDED(create(kShellLink, nullptr, CLSCTX_INPROC_SERVER, kIShellLinkW, reinterpret_cast<void**>(&sl))) &&
      SUCCEEDED(sl->QueryInterface(kIPersistFile, reinterpret_cast<void**>(&pf))) &&
      SUCCEEDED(pf->Load(win::Wide(link).c_str(), STGM_READ))) {
    wchar_t buf[MAX_PATH] = {};
    if (SUCCEEDED(sl->GetPath(buf, MAX_PATH, nullptr, 0))) out = win::UTF8(buf);
  }
  if (pf) pf->Release();
  if (sl) sl->Release();
  return out;
}

bool SamePathText(std::string a, std::string b) {
  for (auto* t : {&a, &b})
    for (char& c : *t) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a == b;
}

TEST(WindowsInstall, InstallThenUninstallKeepsTheUsersFiles) {
  Sandbox s;
  auto sys = NewWindowsInstallSystem(s.paths);
  Installer in(sys);
  EXPECT_EQ(in.InstallDir(), s.paths.DefaultDir);
  EXPECT_EQ(in.InstalledVersion(), "");

  // A folder outside Program Files, where the user keeps a file of theirs
  // once it is installed.
  const std::string dir = U8(s.root / win::Wide("Игры") / "Velmo");
  { std::ofstream(s.paths.RunMark) << "{}"; }

  ASSERT_TRUE(in.Install("1.2.3", true, dir));
  std::ofstream(s.root / win::Wide("Игры") / "Velmo" / "notes.txt") << "mine";
  const std::string exe = dir + "\\Velmo.exe";
  EXPECT_EQ(in.InstalledExe(), exe);
  EXPECT_EQ(in.InstalledVersion(), "1.2.3");
  EXPECT_EQ(fs::file_size(win::Wide(exe)), 3000u);
  EXPECT_FALSE(fs::exists(win::Wide(s.paths.RunMark)));
  EXPECT_TRUE(in.HasDesktopLauncher());
  // (wine reads a link's target back through the ANSI code page, so the
  // targets are compared in the ASCII case below.)
  for (const auto& link : {s.paths.StartMenuLink, s.paths.DesktopLink}) EXPECT_TRUE(fs::exists(win::Wide(link))) << link;

  auto k = win::Key::Open(win::Root::CurrentUser, s.paths.Key, false);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->String("DisplayName").value(), "Velmo");
  EXPECT_EQ(k->String("InstallLocation").value(), dir);
  EXPECT_EQ(k->String("DisplayIcon").value(), exe + ",0");
  EXPECT_EQ(k->String("UninstallString").value(), Cat("\"", exe, "\" --uninstall"));
  EXPECT_EQ(k->String("QuietUninstallString").value(), Cat("\"", exe, "\" --uninstall --quiet"));
  EXPECT_TRUE(k->String("HelpLink").value().starts_with("mailto:"));
  EXPECT_EQ(k->DWord("NoModify").value(), 1u);
  EXPECT_EQ(k->DWord("NoRepair").value(), 1u);
  EXPECT_EQ(k->DWord("EstimatedSize").value(), 2u);  // 3000 bytes, no adapter library

  // An update over it: the version follows, the lists stay.
  ASSERT_TRUE(in.UpdateOver("1.2.4"));
  EXPECT_EQ(k->String("DisplayVersion").value(), "1.2.4");

  ASSERT_TRUE(in.Uninstall());
  EXPECT_FALSE(fs::exists(win::Wide(exe)));
  EXPECT_FALSE(fs::exists(win::Wide(s.paths.StartMenuLink)));
  EXPECT_FALSE(fs::exists(win::Wide(s.paths.DesktopLink)));
  EXPECT_EQ(win::Key::Open(win::Root::CurrentUser, s.paths.Key, false).error().Code(), Errc::NotFound);
  // The user's file and so its folder stay.
  EXPECT_TRUE(fs::exists(s.root / win::Wide("Игры") / "Velmo" / "notes.txt"));
  EXPECT_EQ(in.InstalledVersion(), "");
}

// A folder above the install folder that everyone may change is refused
// before anything is made in it.
TEST(WindowsInstall, AFolderAboveOthersCanChangeIsRefused) {
  Sandbox s;
  s.paths.CheckFoldersAbove = true;
  Installer in(NewWindowsInstallSystem(s.paths));
  const fs::path open = s.root / "open";
  fs::create_directories(open);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:WDD:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd,
                                                                   nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring w = open.wstring();
  DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  auto r = in.Install("1.2.3", false, U8(open / "Velmo"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind(texts::kUnsafeAncestor, 0), 0u) << r.error().Text();
  EXPECT_FALSE(fs::exists(open / "Velmo"));
}

// Every folder the install makes, not only the last, starts with the
// protected rights: none keeps what it would inherit from the user's folder.
TEST(WindowsInstall, EveryFolderTheInstallMakesIsProtected) {
  Sandbox s;
  Installer in(NewWindowsInstallSystem(s.paths));
  const fs::path dir = s.root / "Games" / "Online" / "Velmo";
  ASSERT_TRUE(in.Install("1.2.3", false, U8(dir)));
  for (const fs::path& f : {s.root / "Games", s.root / "Games" / "Online", dir}) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(f.wstring().c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << U8(f);
    EXPECT_TRUE(owner && IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) << U8(f);
    std::vector<AccessGrant> grants;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, &ace));
      auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      PSID sid = &a->SidStart;
      grants.push_back({IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid), a->Mask,
                        (a->Header.AceFlags & INHERIT_ONLY_ACE) != 0});
    }
    EXPECT_FALSE(OthersCanChange(true, grants, false)) << U8(f);
    LocalFree(sd);
  }
}

// A junction anywhere in the path is refused: its target's rights would be
// read and the link's owner could point it elsewhere.
TEST(WindowsInstall, AJunctionInThePathIsRefused) {
  Sandbox s;
  Installer in(NewWindowsInstallSystem(s.paths));
  const fs::path target = s.root / "target", link = s.root / "link";
  fs::create_directories(target);
  fs::create_directories(link);
  // A mount point's reparse data, laid out as the file system takes it.
  const std::wstring sub = L"\\??\\" + target.wstring();
  const WORD subBytes = static_cast<WORD>(sub.size() * sizeof(wchar_t));
  std::vector<BYTE> buf(8 + 8 + subBytes + 2 * sizeof(wchar_t));
  auto put16 = [&](std::size_t at, WORD v) { std::memcpy(buf.data() + at, &v, sizeof v); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, sizeof tag);
  put16(4, static_cast<WORD>(buf.size() - 8));
  put16(8, 0);                                            // substitute name's offset
  put16(10, subBytes);                                    // and length
  put16(12, static_cast<WORD>(subBytes + sizeof(wchar_t)));  // print name's offset, empty
  std::memcpy(buf.data() + 16, sub.data(), subBytes);
  HANDLE h = CreateFileW(link.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD n = 0;
  const BOOL made = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0, &n, nullptr);
  const DWORD err = GetLastError();
  CloseHandle(h);
  ASSERT_TRUE(made) << "junction not made: " << err;
  ASSERT_TRUE(GetFileAttributesW(link.wstring().c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);

  auto r = in.Install("1.2.3", false, U8(link / "Velmo"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind(texts::kLinkInPath, 0), 0u) << r.error().Text();
  EXPECT_FALSE(fs::exists(target / "Velmo"));
  RemoveDirectoryW(link.wstring().c_str());
}

// A folder another user made goes as a whole, with what they left in it
// (and what the installing user put there): the install makes its folder
// anew.
TEST(WindowsInstall, WhatAnotherLeftInATakenFolderGoes) {
  Sandbox s;
  Installer in(NewWindowsInstallSystem(s.paths));
  const fs::path dir = s.root / "Games" / "Velmo";
  fs::create_directories(dir / "plugins" / "deep");
  std::ofstream(dir / "plugins" / "deep" / "evil.dll") << "evil";
  std::ofstream(dir / "evil.dll") << "evil";
  std::ofstream(dir / "notes.txt") << "mine";
  // Another owner than oneself takes the right to restore files.
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &tp.Privileges[0].Luid));
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
  CloseHandle(token);
  PSID users = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-545", &users));
  for (const fs::path& p : {dir / "plugins", dir / "plugins" / "deep", dir / "plugins" / "deep" / "evil.dll", dir / "evil.dll"}) {
    std::wstring w = p.wstring();
    EXPECT_EQ(SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, users, nullptr, nullptr, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS))
        << U8(p);
  }
  LocalFree(users);

  ASSERT_TRUE(in.Install("1.2.3", false, U8(dir)));
  EXPECT_FALSE(fs::exists(dir / "evil.dll"));
  EXPECT_FALSE(fs::exists(dir / "plugins"));
  EXPECT_FALSE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / "Velmo.exe"));
}

std::uint64_t FileId(const fs::path& p) {
  HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return ok ? (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow : 0;
}

// A custom folder another made first, granting users full control of what
// is made inside, with a file of theirs held open (no delete sharing): the
// install does not take it over where it stands but puts a new folder in its
// place, and the program's file is not one the other may still write.
TEST(WindowsInstall, AFolderAnotherMadeFirstIsReplaced) {
  Sandbox s;
  Installer in(NewWindowsInstallSystem(s.paths));
  const fs::path dir = s.root / "Games" / "Velmo";
  fs::create_directories(dir.parent_path());
  PSECURITY_DESCRIPTOR planted = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICIIO;FA;;;BU)(A;OICI;FA;;;BA)", SDDL_REVISION_1,
                                                                   &planted, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, planted, FALSE};
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), &sa));
  LocalFree(planted);
  const std::uint64_t before = FileId(dir);
  HANDLE held = CreateFileW((dir / L"Velmo.exe").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto r = in.Install("1.2.3", false, U8(dir));
  CloseHandle(held);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(FileId(dir), before) << "taken over where it stood";
  EXPECT_EQ(fs::file_size(dir / "Velmo.exe"), 3000u);
}

// The page's folders are Windows folders: a drive path is taken and made to
// end in Velmo, and its parent is split at either slash.
TEST(WindowsInstall, FoldersFollowTheDrivesRule) {
  Sandbox s;
  Installer in(NewWindowsInstallSystem(s.paths));
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"C:\\Games", "C:\\Games\\Velmo", ""},
      {"d:/Игры/", "D:\\Игры\\Velmo", ""},
      {"/opt/Velmo", "", kNotADiskFolder},
      {"D:\\100%", "", kFolderSigns},
  };
  for (const auto& c : cases) {
    auto r = in.Folder(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  EXPECT_EQ(in.ParentOf("C:\\Games\\Velmo"), "C:\\Games");
  EXPECT_EQ(in.ParentOf("C:\\Velmo"), "C:\\");
}

// The running program's image is held from the install system's start: it
// cannot be moved aside (and another file put at its name) while the
// installer may read it, and it is read through that handle. Let go, it can
// be renamed again, as the update in place does.
TEST(WindowsInstall, TheOwnImageIsHeldUntilLetGo) {
  Sandbox s;
  WindowsInstallPaths p = s.paths;
  p.OwnExe.clear();
  auto sys = NewWindowsInstallSystem(p);
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  const std::wstring aside = self + L".aside";
  bool moved = MoveFileExW(self.c_str(), aside.c_str(), 0);
  if (moved) MoveFileExW(aside.c_str(), self.c_str(), 0);
  EXPECT_FALSE(moved) << "the image could be moved aside while held";
  auto bytes = sys->ReadOwnExe();
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(bytes->size(), fs::file_size(self));
  EXPECT_EQ(bytes->substr(0, 2), "MZ");

  sys->ReleaseOwnExe();
  ASSERT_TRUE(MoveFileExW(self.c_str(), aside.c_str(), 0)) << GetLastError();
  EXPECT_TRUE(MoveFileExW(aside.c_str(), self.c_str(), 0));
}

// The adapter's library lying beside the setup goes into the install folder
// with the program, by install and by update, and goes again at uninstall;
// without one beside the setup none is made up.
TEST(WindowsInstall, TheAdapterLibraryBesideTheSetupIsInstalled) {
  Sandbox s;
  Installer in(NewWindowsInstallSystem(s.paths));
  const std::string dir = U8(s.root / "Games" / "Velmo");
  const fs::path lib = fs::path(win::Wide(dir)) / "wintun.dll";
  ASSERT_TRUE(in.Install("1.2.3", false, dir));
  EXPECT_FALSE(fs::exists(lib));

  // Signed by no one: refused by name, and nothing copied.
  std::ofstream(s.root / "dl" / "wintun.dll", std::ios::binary) << "library v1";
  auto refused = in.Install("1.2.3", false, dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), Errc::Permission);
  EXPECT_NE(refused.error().Text().find("файл wintun.dll отклонён: у него нет цифровой подписи"), std::string::npos)
      << refused.error().Text();
  EXPECT_FALSE(fs::exists(lib));

  // Taken as signed from here on: the copies themselves.
  win::SetCompanionCheckForTests([](const std::wstring&) { return Result<void>(Ok()); });
  struct Checked {
    ~Checked() { win::SetCompanionCheckForTests({}); }
  } checked;
  ASSERT_TRUE(in.Install("1.2.3", false, dir));
  ASSERT_TRUE(fs::exists(lib));
  EXPECT_EQ(fs::file_size(lib), 10u);
  std::ofstream(s.root / "dl" / "wintun.dll", std::ios::binary) << "library v2!";
  ASSERT_TRUE(in.UpdateOver("1.2.4"));
  EXPECT_EQ(fs::file_size(lib), 11u);

  ASSERT_TRUE(in.Uninstall());
  EXPECT_FALSE(fs::exists(lib));
  EXPECT_FALSE(fs::exists(fs::path(win::Wide(dir)) / "Velmo.exe"));
}

// The program an update staged beside the installed one knows itself by its
// path, takes the installed path and records its version.
TEST(WindowsInstall, AStagedProgramTakesTheInstalledPath) {
  Sandbox s;
  Installer in(NewWindowsInstallSystem(s.paths));
  ASSERT_TRUE(in.Install("1.0", false, s.paths.DefaultDir));
  const std::string exe = in.InstalledExe();
  auto staging = in.SwapUpdate("staged bytes", "2.0");
  ASSERT_TRUE(staging) << staging.error().Text();
  EXPECT_EQ(*staging, Swapped::Staged);
  EXPECT_EQ(in.InstalledVersion(), "1.0");  // recorded when the staged program takes the path
  WindowsInstallPaths asStaged = s.paths;
  asStaged.OwnExe = exe + ".NEW";
  Installer staged(NewWindowsInstallSystem(asStaged));
  EXPECT_TRUE(staged.RunningStaged());
  EXPECT_FALSE(in.RunningStaged());
  ASSERT_TRUE(staged.CompleteStagedUpdate("2.0"));
  std::ifstream f(fs::path(win::Wide(exe)), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "staged bytes");
  EXPECT_FALSE(fs::exists(win::Wide(exe + ".new")));
  EXPECT_EQ(in.InstalledVersion(), "2.0");
}

TEST(WindowsInstall, MovedInstallationLeavesTheOldFolder) {
  Sandbox s;
  Installer in(NewWindowsInstallSystem(s.paths));
  ASSERT_TRUE(in.Install("1.0", false, s.paths.DefaultDir));
  EXPECT_FALSE(fs::exists(win::Wide(s.paths.DesktopLink)));
  EXPECT_TRUE(SamePathText(LinkTarget(s.paths.StartMenuLink), s.paths.DefaultDir + "\\Velmo.exe"));
  const std::string moved = U8(s.root / "D" / "Velmo");
  ASSERT_TRUE(in.Install("1.0", false, moved));
  EXPECT_EQ(in.InstallDir(), moved);
  // The old folder held only our file, so it is gone with it.
  EXPECT_FALSE(fs::exists(win::Wide(s.paths.DefaultDir)));
  EXPECT_TRUE(fs::exists(win::Wide(moved + "\\Velmo.exe")));
  EXPECT_TRUE(SamePathText(LinkTarget(s.paths.StartMenuLink), moved + "\\Velmo.exe"));

  // The installed copy started under another spelling of its path is still
  // the installed one.
  WindowsInstallPaths again = s.paths;
  again.OwnExe = moved + "/VELMO.EXE";
  for (char& c : again.OwnExe) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(Installer(NewWindowsInstallSystem(again)).RunningInstalled()) << again.OwnExe;
  EXPECT_FALSE(in.RunningInstalled());
}

}  // namespace
}  // namespace velmo::desktop
