/*
 * Checks how the Wintun library is found, bound and refused, and that MTU() looks the adapter up
 * afresh. The first two tests call CreateTun and CheckWintun and read the error's code and text.
 * The last two work as a pair across processes: the parent copies this program and a library into
 * one folder, starts the copy with a filter for a single test, and judges it by exit code and log.
 * An environment variable, set before the start, tells the child to run that test instead of
 * skipping it.
 */
#include "wg/tun/tun_windows.h"

#include <winsock2.h>
#include <windows.h>
#include <netioapi.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/companion_windows.h"
#include "base/dll_windows.h"
#include "wg/tun/tun.h"

namespace velmo::wg {
namespace {

// The test program's folder holds no wintun.dll.
TEST(Wintun, AMissingLibrarySaysWhereItBelongs) {
  // The library is bound before the name and MTU are looked at, so the error comes from binding.
  // Wintun() keeps a success for the whole process, so no earlier test here may bind one.
  auto t = CreateTun("velmo-test", 1420);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Code(), Errc::NotFound);
  EXPECT_NE(t.error().Text().find("wintun.dll must be placed beside the program"), std::string::npos)
      << t.error().Text();
}

// A library that no one signed is refused by name before it is loaded; one
// taken as signed (the check stood in for) without Wintun's functions is
// refused for them.
TEST(Wintun, AnUnsignedLibraryOrOneWithoutTheFunctionsIsRefused) {
  wchar_t sys[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(sys, MAX_PATH), 0u);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velmo-wintun-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(std::wstring(sys) + L"\\kernel32.dll", dir / "wintun.dll",
                             std::filesystem::copy_options::overwrite_existing);
  auto unsigned_ = CheckWintun((dir / "wintun.dll").wstring());
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().Code(), Errc::Permission);
  EXPECT_NE(unsigned_.error().Text().find("файл wintun.dll отклонён: у него нет цифровой подписи"), std::string::npos)
      << unsigned_.error().Text();

  // Accepting every path lets the load go on to the binding of functions.
  win::SetCompanionCheckForTests([](const std::wstring&) { return Result<void>(Ok()); });
  auto r = CheckWintun(std::wstring(sys) + L"\\kernel32.dll");
  // Put back before the assertions: a failed ASSERT leaves the test at once and would keep the
  // accepting check for later tests.
  win::SetCompanionCheckForTests({});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), Errc::Unsupported);
  // BindWintun reports the first name it misses, and WintunCreateAdapter is bound first;
  // reordering its bind calls changes this text.
  EXPECT_NE(r.error().Text().find("has no WintunCreateAdapter"), std::string::npos) << r.error().Text();
}

// The loopback interface's LUID, which the system always has.
std::uint64_t LoopbackLuid() {
  using TableFn = DWORD(WINAPI*)(PMIB_IF_TABLE2*);
  using FreeFn = void(WINAPI*)(PVOID);
  static const auto table = win::Bind<TableFn>(L"iphlpapi.dll", "GetIfTable2");
  static const auto free = win::Bind<FreeFn>(L"iphlpapi.dll", "FreeMibTable");
  PMIB_IF_TABLE2 t = nullptr;
  // 0 stands for failure, which the caller asserts against.
  if (!table || !free || table(&t) != NO_ERROR) return 0;
  std::uint64_t out = 0;
  for (ULONG i = 0; i < t->NumEntries && !out; ++i)
    if (t->Table[i].Type == IF_TYPE_SOFTWARE_LOOPBACK) out = t->Table[i].InterfaceLuid.Value;
  free(t);
  return out;
}

// Run only as the child of the test below, from a folder that holds the
// stand-in library beside a copy of this program: an adapter the system
// knows answers the check, and once the system no longer knows it (removed
// under the device) the check fails, every time it is asked.
TEST(WintunStandIn, TheCheckAsksForTheAdapterEachTime) {
  if (!std::getenv("VELMO_STANDIN_CHILD")) GTEST_SKIP() << "only as the child of ARemovedAdapterFailsTheCheck";
  win::SetCompanionCheckForTests([](const std::wstring&) { return Result<void>(Ok()); });
  const std::uint64_t loopback = LoopbackLuid();
  ASSERT_NE(loopback, 0u);
  SetEnvironmentVariableW(L"VELMO_STANDIN_LUID", std::to_wstring(loopback).c_str());
  auto t = CreateTun("velmo-standin", 1420);
  ASSERT_TRUE(t) << t.error().Text();
  auto there = (*t)->MTU();
  ASSERT_TRUE(there) << there.error().Text();
  // MTU() returns the value given to CreateTun once the interface is found, not the loopback's own
  // MTU.
  EXPECT_EQ(*there, 1420);
  // Adding 2^40 raises the LUID's index field (bits 24 to 47) by 65536, to name an interface the
  // system is not expected to have.
  SetEnvironmentVariableW(L"VELMO_STANDIN_LUID", std::to_wstring(loopback + (std::uint64_t{1} << 40)).c_str());
  for (int ask = 0; ask < 2; ++ask) {
    auto gone = (*t)->MTU();
    ASSERT_FALSE(gone) << "ask " << ask;
    EXPECT_EQ(gone.error().Code(), Errc::NotFound) << gone.error().Text();
  }
  // The device keeps no memory of the failure, so a known LUID succeeds again.
  SetEnvironmentVariableW(L"VELMO_STANDIN_LUID", std::to_wstring(loopback).c_str());
  EXPECT_TRUE((*t)->MTU());
  (void)(*t)->Close();
  win::SetCompanionCheckForTests({});
}

TEST(Wintun, ARemovedAdapterFailsTheCheck) {
  const std::filesystem::path program(win::ProgramPath());
  const std::filesystem::path standin = program.parent_path() / "standin" / "wintun.dll";
  ASSERT_TRUE(std::filesystem::exists(standin)) << standin.string();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velmo-standin-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The library is looked for in the running program's own folder, so the program must move beside
  // it.
  std::filesystem::copy_file(program, dir / program.filename());
  std::filesystem::copy_file(standin, dir / "wintun.dll");
  const std::filesystem::path out = dir / "child.log";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE log = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(log, INVALID_HANDLE_VALUE);
  std::wstring cmd = L"\"" + (dir / program.filename()).wstring() + L"\" --gtest_filter=WintunStandIn.*";
  SetEnvironmentVariableW(L"VELMO_STANDIN_CHILD", L"1");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = si.hStdError = log;
  PROCESS_INFORMATION pi{};
  // The child copies the environment and inherits the log handle here, so both can be dropped in
  // the parent straight after.
  const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"VELMO_STANDIN_CHILD", nullptr);
  CloseHandle(log);
  ASSERT_TRUE(started) << GetLastError();
  CloseHandle(pi.hThread);
  const DWORD waited = WaitForSingleObject(pi.hProcess, 60000);
  // Code 9 makes a child that hangs past 60 seconds fail the check for 0.
  if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 9);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  std::ostringstream text;
  text << std::ifstream(out).rdbuf();
  EXPECT_EQ(code, 0u) << text.str();
  // A skipped test also exits with 0; only this line shows that it ran and passed.
  EXPECT_NE(text.str().find("[       OK ] WintunStandIn.TheCheckAsksForTheAdapterEachTime"), std::string::npos)
      << text.str();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace velmo::wg
