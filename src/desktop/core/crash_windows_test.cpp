// The crash record and the session-end window on Windows. A crash is played
// by this test program run again as a child that fails on purpose.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/core/crash.h"
#include "desktop/core/login_watch.h"

namespace velmo::desktop {
namespace {

// RunChild sets the same variable through a wide literal of its own, so a change of the name must
// be made in both places.
constexpr const char* kChildEnv = "VELMO_CRASH_CHILD";

// Kept out of line and volatile so that the store to the null pointer stays a real write that
// faults at run time.
[[gnu::noinline]] void WriteThrough(volatile int* p) { *p = 7; }

// Runs only as the child: "<how>|<crash file>".
TEST(CrashChild, Fail) {
  const char* arg = std::getenv(kChildEnv);
  if (!arg) GTEST_SKIP() << "only as the child of CrashRecord";
  std::string s = arg;
  // Splits at the first '|': "fault|C:\t\fault.log" gives "fault" and "C:\t\fault.log". Windows
  // allows no '|' in a file name, so the path comes through whole.
  std::string how = s.substr(0, s.find('|')), path = s.substr(s.find('|') + 1);
  ASSERT_TRUE(CaptureCrashes(path));
  if (how == "fault") WriteThrough(nullptr);
  // The exception leaves the thread's function, which calls std::terminate on that thread; the
  // record therefore shows its stack, not that of the thread waiting in join().
  if (how == "throw") std::thread([] { throw std::runtime_error("boom in a thread"); }).join();
}

// A file that cannot be opened reads as an empty string. Binary mode keeps the bytes as written,
// which the caller's cut by length relies on.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs this program again with the child's test only; its exit code.
DWORD RunChild(const std::string& how, const std::filesystem::path& crash) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The quotes keep a path with spaces in one argument; the filter stops the child from running
  // CrashRecord and starting children of its own.
  std::wstring cmd = std::wstring(L"\"") + self + L"\" --gtest_filter=CrashChild.Fail";
  // The child gets a copy of this process's environment, so the variable must be set before
  // CreateProcessW. It is removed afterwards, so that CrashChild still skips in this process.
  SetEnvironmentVariableW(L"VELMO_CRASH_CHILD", win::Wide(Cat(how, "|", crash.string())).c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  // The child can use the handle for its output only if it is marked inheritable and
  // CreateProcessW is told to inherit handles.
  SetHandleInformation(nul, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  si.hStdOutput = si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"VELMO_CRASH_CHILD", nullptr);
  CloseHandle(nul);
  if (!ok) return 0xFFFFFFFF;
  if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 99);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

TEST(CrashRecord, FaultAndUncaughtException) {
  auto dir = std::filesystem::temp_directory_path() / Cat("velmo-crash-", GetCurrentProcessId());
  std::filesystem::create_directories(dir);
  // In the second case the message "boom in a thread" is followed by the " thread " that stands
  // before the thread's id, hence the doubled word.
  struct Case {
    const char* how;
    const char* first;  // the record's first line starts so
  } cases[] = {
      {"fault", "fatal: exception 0xc0000005 (access violation) at address 0x"},
      {"throw", "fatal: terminate called after an uncaught std::runtime_error: boom in a thread thread "},
  };
  for (const auto& c : cases) {
    auto crash = dir / Cat(c.how, ".log");
    // Appended to what stands there already.
    { std::ofstream(crash, std::ios::binary) << "earlier\n"; }
    DWORD code = RunChild(c.how, crash);
    EXPECT_NE(code, 0u) << c.how;
    std::string text = ReadAll(crash);
    ASSERT_TRUE(text.starts_with("earlier\n")) << text;
    // Drops the 8 bytes of "earlier\n", seven letters and the newline.
    text = text.substr(8);
    EXPECT_TRUE(text.starts_with(c.first)) << c.how << ":\n" << text;
    EXPECT_NE(text.find("\nstack:\n"), std::string::npos) << text;
    // The failing frame names this program's own module.
    EXPECT_NE(text.find("desktop_test.exe +0x"), std::string::npos) << text;
  }
  std::filesystem::remove_all(dir);
}

// Finds the window by its class name; null means there is none.
HWND SessionWindow() {
  using FindFn = HWND(WINAPI*)(LPCWSTR, LPCWSTR);
  static const auto find = win::Bind<FindFn>(L"user32.dll", "FindWindowW");
  return find ? find(L"VelmoSessionEnd", nullptr) : nullptr;
}

LRESULT Send(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  using SendFn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
  static const auto send = win::Bind<SendFn>(L"user32.dll", "SendMessageW");
  return send(w, msg, wp, lp);
}

TEST(SessionEndWindow, TellsHowTheSessionEnds) {
  struct Case {
    WPARAM ending;
    LPARAM flags;
    const char* want;  // "" for no call
  } cases[] = {
      {TRUE, ENDSESSION_LOGOFF, "sign-out"},
      {TRUE, 0, "shutdown"},
      {TRUE, ENDSESSION_CRITICAL, "shutdown"},
      {TRUE, ENDSESSION_CLOSEAPP, ""},
      {TRUE, ENDSESSION_CLOSEAPP | ENDSESSION_LOGOFF, ""},
      {FALSE, ENDSESSION_LOGOFF, ""},  // the end was called off
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::vector<std::string> got;
    // The callback refers to mu and got, which are declared before the watch and so outlive it.
    auto w = WatchLogin({}, [&](const std::string& how) {
      std::lock_guard lk(mu);
      got.push_back(how);
    });
    ASSERT_TRUE(w) << w.error().Text();
    HWND h = SessionWindow();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Send(h, WM_QUERYENDSESSION, 0, 0), TRUE);
    EXPECT_EQ(Send(h, WM_ENDSESSION, c.ending, c.flags), 0);
    // Only the first notice counts.
    Send(h, WM_ENDSESSION, TRUE, 0);
    w->reset();
    EXPECT_EQ(SessionWindow(), nullptr) << "the window goes with its watch";
    std::lock_guard lk(mu);
    // A case that expects no call still ends with "shutdown": its own message is passed over, so
    // the plain WM_ENDSESSION sent after it is the first to count. After "sign-out" that same
    // message adds nothing.
    std::vector<std::string> want = {std::string(c.want).empty() ? "shutdown" : c.want};
    EXPECT_EQ(got, want) << "flags " << c.flags << " ending " << c.ending;
  }
}

}  // namespace
}  // namespace velmo::desktop
