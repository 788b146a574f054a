// The swap of a running program on a Windows file system (wine's), with real
// processes: copies of this test program stand for the old version, which
// runs while the swap is made, and for the staged new one, which takes the
// path itself once the old one has ended.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/install/installer.h"
#include "desktop/install/swap.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;
using win::Wide;

constexpr const char* kSwapChildEnv = "VELMO_SWAP_CHILD";

std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The install system of the folder dir with its record under the user's
// key; own is its own program file (empty: the running one, held as the
// program holds it).
WindowsInstallPaths SwapInstallPaths(const std::string& dir, const std::string& key, const std::string& own) {
  WindowsInstallPaths p;
  p.DefaultDir = dir;
  p.Protected = {dir};
  p.StartMenuLink = dir + " menu\\Velmo.lnk";
  p.MachineKey = false;
  p.Key = key;
  p.OwnExe = own;
  p.CheckFoldersAbove = false;
  p.FirewallRule = false;
  return p;
}

// The children: "wait|<stop file>" runs until the stop file appears (at most
// a minute); "complete|<pid>|<path>" waits for the process pid to end, then
// completes the swap of path and exits 0 when that worked; "install|<pid>|
// <dir>|<key>" does so through the install system of dir, as the staged
// program does, and exits 4 when it does not know itself as staged.
TEST(SwapChild, Run) {
  const char* arg = std::getenv(kSwapChildEnv);
  if (!arg) GTEST_SKIP() << "only as the child of SwapWindows";
  std::string s = arg;
  const std::string how = s.substr(0, s.find('|'));
  s = s.substr(s.find('|') + 1);
  if (how == "wait") {
    for (int i = 0; i < 1200 && !fs::exists(Wide(s)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }
  const auto pid = static_cast<DWORD>(std::stoul(s.substr(0, s.find('|'))));
  const std::string path = s.substr(s.find('|') + 1);
  std::unique_ptr<Installer> in;
  if (how == "install") in = std::make_unique<Installer>(NewWindowsInstallSystem(SwapInstallPaths(
                            path.substr(0, path.find('|')), path.substr(path.find('|') + 1), "")));
  if (HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid)) {
    WaitForSingleObject(h, 60'000);
    CloseHandle(h);
  }
  if (in && !in->RunningStaged()) std::exit(4);
  auto r = in ? in->CompleteStagedUpdate("2.0") : CompleteSwap(*NewWindowsSwapFiles(), path);
  std::exit(r ? 0 : 3);
}

// A process of exe with the child's test only and its mode; its handle.
HANDLE StartSwapChild(const std::string& exe, const std::string& mode) {
  std::wstring cmd = L"\"" + Wide(exe) + L"\" --gtest_filter=SwapChild.Run";
  SetEnvironmentVariableW(Wide(kSwapChildEnv).c_str(), Wide(mode).c_str());
  // The child's own test report is of no interest here.
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  SetHandleInformation(nul, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(Wide(exe).c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(Wide(kSwapChildEnv).c_str(), nullptr);
  CloseHandle(nul);
  if (!ok) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

DWORD SwapChildEnd(HANDLE process) {
  if (WaitForSingleObject(process, 120'000) != WAIT_OBJECT_0) TerminateProcess(process, 99);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

class SwapWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / Cat("velmo-swap-", GetCurrentProcessId());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    program_ = FileBytes(self);
  }
  void TearDown() override {
    in_.reset();
    if (!key_.empty()) RegDeleteTreeW(HKEY_CURRENT_USER, Wide(key_).c_str());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string At(const char* name) { return win::UTF8((dir_ / name).wstring()); }
  // This program installed as version 1.0 into dir, its record under a
  // key of the test's own (removed at the end).
  Installer& InstallHere(const std::string& dir) {
    const std::string own = At("setup.exe");
    key_ = Cat("Software\\VelmoTest\\Swap-", GetCurrentProcessId(), "-", GetTickCount64());
    EXPECT_TRUE(NewWindowsSwapFiles()->Write(own, program_, 0755));
    in_ = std::make_unique<Installer>(NewWindowsInstallSystem(SwapInstallPaths(dir, key_, own)));
    auto installed = in_->Install("1.0", false, dir);
    EXPECT_TRUE(installed) << installed.error().Text();
    return *in_;
  }
  fs::path dir_;
  std::string program_;
  std::string key_;  // the install record's key, when the test installs
  std::unique_ptr<Installer> in_;
};

// The old version runs from the path while its successor is staged beside
// it: the path keeps the old program, which cannot be renamed over while it
// runs; once it has ended the staged program, running, renames itself over
// the path.
TEST_F(SwapWindows, ARunningProgramIsReplacedByItsStagedSuccessor) {
  const std::string exe = At("Velmo.exe");
  const std::string stop = At("stop");
  auto files = NewWindowsSwapFiles();
  ASSERT_TRUE(files->Write(exe, program_, 0755));
  HANDLE old = StartSwapChild(exe, Cat("wait|", stop));
  ASSERT_NE(old, nullptr) << GetLastError();

  const std::string next = program_ + "next version";  // trailing bytes leave the image as it is
  auto swapped = SwapExe(*files, exe, next);
  ASSERT_TRUE(swapped) << swapped.error().Text();
  EXPECT_EQ(*swapped, Swapped::Staged);
  EXPECT_EQ(FileBytes(exe), program_);
  EXPECT_EQ(FileBytes(NewName(exe)), next);
  auto early = CompleteSwap(*files, exe);
  EXPECT_FALSE(early) << "a running program was renamed over";
  EXPECT_EQ(FileBytes(exe), program_);

  HANDLE staged = StartSwapChild(NewName(exe), Cat("complete|", GetProcessId(old), "|", exe));
  ASSERT_NE(staged, nullptr) << GetLastError();
  { std::ofstream(fs::path(Wide(stop))) << "stop"; }
  EXPECT_EQ(SwapChildEnd(old), 0u);
  EXPECT_EQ(SwapChildEnd(staged), 0u);
  EXPECT_EQ(FileBytes(exe), next);
  EXPECT_FALSE(fs::exists(Wide(NewName(exe))));
}

// The same through the install system, whose program holds its own file
// against renames while it runs: the staged program knows itself by its
// path, lets go of its file, takes the installed path and records its
// version.
TEST_F(SwapWindows, TheStagedProgramCompletesTheUpdateThroughTheInstaller) {
  const std::string dir = At("Velmo"), stop = At("stop");
  Installer& in = InstallHere(dir);
  ASSERT_FALSE(HasFailure()) << "not installed";
  const std::string exe = in.InstalledExe();
  HANDLE old = StartSwapChild(exe, Cat("wait|", stop));
  ASSERT_NE(old, nullptr) << GetLastError();

  const std::string next = program_ + "next version";
  auto staging = in.SwapUpdate(next, "2.0");
  ASSERT_TRUE(staging) << staging.error().Text();
  EXPECT_EQ(*staging, Swapped::Staged);
  HANDLE staged = StartSwapChild(NewName(exe), Cat("install|", GetProcessId(old), "|", dir, "|", key_));
  ASSERT_NE(staged, nullptr) << GetLastError();
  { std::ofstream(fs::path(Wide(stop))) << "stop"; }
  EXPECT_EQ(SwapChildEnd(old), 0u);
  EXPECT_EQ(SwapChildEnd(staged), 0u);
  EXPECT_TRUE(FileBytes(fs::path(Wide(exe))) == next) << "the path does not hold the new program";
  EXPECT_FALSE(fs::exists(Wide(NewName(exe))));
  EXPECT_EQ(in.InstalledVersion(), "2.0");
}

// A staged program that has not yet taken the path is ended with the other
// copies when the program is uninstalled, so that it cannot put the program
// back into the folder afterwards.
TEST_F(SwapWindows, AnUninstallEndsTheStagedProgram) {
  const std::string dir = At("Velmo"), stop = At("stop");
  Installer& in = InstallHere(dir);
  ASSERT_FALSE(HasFailure()) << "not installed";
  const std::string exe = in.InstalledExe();
  auto staging = in.SwapUpdate(program_ + "next version", "2.0");
  ASSERT_TRUE(staging) << staging.error().Text();
  HANDLE staged = StartSwapChild(NewName(exe), Cat("wait|", stop));
  ASSERT_NE(staged, nullptr) << GetLastError();
  auto gone = in.Uninstall();
  const DWORD ended = WaitForSingleObject(staged, 0);
  { std::ofstream(fs::path(Wide(stop))) << "stop"; }
  SwapChildEnd(staged);
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(ended, WAIT_OBJECT_0) << "the staged program still runs";
  EXPECT_FALSE(fs::exists(Wide(NewName(exe))));
}

// Write makes a new file in place of whatever is at the name; a rename of
// nothing is NotFound; the time is Unix time.
TEST_F(SwapWindows, TheFileOperations) {
  auto files = NewWindowsSwapFiles();
  { std::ofstream(fs::path(Wide(At("setup.exe")))) << "planted"; }
  ASSERT_TRUE(files->Write(At("setup.exe"), "ours", 0700));
  EXPECT_EQ(FileBytes(fs::path(Wide(At("setup.exe")))), "ours");
  auto gone = files->Rename(At("none"), At("x"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), Errc::NotFound);
  EXPECT_GT(files->UnixNanos(), 1577836800LL * 1000000000LL);  // after 2020-01-01
}

}  // namespace
}  // namespace velmo::desktop
