// Velmo.exe --portable with the stand-in WebView2Loader.dll beside it, in a
// folder of the test's own: the window opens, the page loads and its first
// call is answered; a second launch brings the window back and leaves; the
// window's close ends the program and its shutdown.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/access_windows.h"
#include "base/dll_windows.h"

namespace velmo::startup {
namespace {

namespace fs = std::filesystem;
using win::Wide;

constexpr auto kWait = std::chrono::seconds(60);

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitFor(const std::function<bool()>& f) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

// Starts exe with the arguments in an environment of its own folder, with
// the extra variable ("NAME=value") when one is given.
HANDLE Start(const fs::path& exe, const std::wstring& args, const fs::path& dir, const std::wstring& extra = L"") {
  std::wstring env;
  auto add = [&env](const std::wstring& kv) { env += kv + L'\0'; };
  for (const wchar_t* name : {L"SystemRoot", L"windir", L"PATH", L"TEMP", L"TMP", L"USERPROFILE"}) {
    wchar_t buf[4096];
    DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
    if (n && n < 4096) add(std::wstring(name) + L"=" + buf);
  }
  add(L"APPDATA=" + (dir / "roaming").wstring());
  add(L"LOCALAPPDATA=" + (dir / "local").wstring());
  add(L"VELMO_FAKE_WEBVIEW2_LOG=" + (dir / "page.log").wstring());
  if (!extra.empty()) add(extra);
  env += L'\0';
  std::wstring line = L"\"" + exe.wstring() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                        dir.c_str(), &si, &pi))
    return nullptr;
  ::CloseHandle(pi.hThread);
  return pi.hProcess;
}

// The top-level window of the class owned by the process.
HWND WindowOf(HANDLE process) {
  struct Find {
    DWORD pid;
    HWND found;
  } f{::GetProcessId(process), nullptr};
  ::EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        auto* p = reinterpret_cast<Find*>(lp);
        DWORD pid = 0;
        ::GetWindowThreadProcessId(h, &pid);
        wchar_t cls[64] = {};
        ::GetClassNameW(h, cls, 64);
        if (pid == p->pid && std::wstring_view(cls) == L"VelmoWindow") {
          p->found = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&f));
  return f.found;
}

// A portable copy of the program's build that takes the unsigned stand-in
// loader (testbuild/), with that loader beside it, in a fresh folder of the
// temporary ones named name.
void PortableCopy(const char* name, fs::path& dir) {
  const fs::path here = fs::path(win::ProgramFolder());
  const fs::path loader = here / ".." / ".." / "src" / "shell" / "WebView2Loader.dll";
  const fs::path program = here / "unchecked" / "Velmo.exe";
  ASSERT_TRUE(fs::exists(program));
  ASSERT_TRUE(fs::exists(loader)) << loader.string();
  dir = fs::temp_directory_path() / name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "roaming");
  fs::create_directories(dir / "local");
  fs::copy_file(program, dir / "Velmo.exe");
  fs::copy_file(loader, dir / "WebView2Loader.dll");
}

TEST(Window, PortableProgramOpensItsPageAnswersAndStaysSingle) {
  fs::path dir;
  ASSERT_NO_FATAL_FAILURE(PortableCopy("velmo-window-e2e", dir));

  // The program sees the monitor at 144 DPI (wine's setting, read by each
  // process as it starts), and its window scales by it.
  const wchar_t* desktop = L"Control Panel\\Desktop";
  DWORD dpi = 144;
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, desktop, L"LogPixels", REG_DWORD, &dpi, sizeof dpi), ERROR_SUCCESS);
  struct Restore {
    const wchar_t* key;
    ~Restore() { ::RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"LogPixels"); }
  } restore{desktop};
  HANDLE p = Start(dir / "Velmo.exe", L"--portable --api=http://127.0.0.1:9", dir);
  ASSERT_TRUE(p);
  struct Kill {
    HANDLE p;
    ~Kill() {
      if (::WaitForSingleObject(p, 0) == WAIT_TIMEOUT) ::TerminateProcess(p, 9);
      ::CloseHandle(p);
    }
  } kill{p};
  const fs::path page = dir / "page.log";
  const fs::path log = dir / "roaming" / "Velmo" / "logs" / "velmo.log";
  EXPECT_TRUE(WaitFor([&] { return Read(page).find("reply {\"id\":1,\"ok\":true,") != std::string::npos; }))
      << Read(page) << Read(log);
  EXPECT_NE(Read(page).find("request https://velmo.invalid/index.html 200 "), std::string::npos) << Read(page);
  EXPECT_TRUE(WaitFor([&] { return Read(log).find("msg=\"page loaded\"") != std::string::npos; })) << Read(log);
  EXPECT_NE(Read(log).find("msg=\"window open\" title=Velmo dpi=144"), std::string::npos) << Read(log);
  // The runtime's version came from the loader.
  EXPECT_NE(Read(log).find("msg=webview2 version=120.0.2210.91"), std::string::npos) << Read(log);
  // The web view keeps its data in a folder of this user's under the
  // program's folder of the machine, not in the user's profile.
  std::string data = "environment " + win::MachineFolder() + "\\webview\\" + win::CurrentUserSid() + "\n";
  EXPECT_NE(Read(page).find(data), std::string::npos) << Read(page);

  // A second launch shows the running window and leaves.
  HWND h = WindowOf(p);
  ASSERT_TRUE(h);
  // Its smallest size is 1024 by 680 at 96 DPI, in the monitor's pixels,
  // but no more than the monitor's work area (wine's is 1024 by 768, where
  // 1536 by 1020 would put the page's window buttons off the screen).
  ::SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  ::SetWindowPos(h, nullptr, 0, 0, 300, 200, SWP_NOZORDER | SWP_NOACTIVATE);
  RECT r{};
  ::GetWindowRect(h, &r);
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  ASSERT_TRUE(::GetMonitorInfoW(::MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST), &mi));
  EXPECT_EQ(r.right - r.left, std::min<LONG>(1536, mi.rcWork.right - mi.rcWork.left));
  EXPECT_EQ(r.bottom - r.top, std::min<LONG>(1020, mi.rcWork.bottom - mi.rcWork.top));
  std::printf("work area %ld by %ld\n", mi.rcWork.right - mi.rcWork.left, mi.rcWork.bottom - mi.rcWork.top);
  ::ShowWindow(h, SW_MINIMIZE);
  ASSERT_TRUE(WaitFor([h] { return ::IsIconic(h) != 0; }));
  HANDLE second = Start(dir / "Velmo.exe", L"--portable --api=http://127.0.0.1:9", dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(::WaitForSingleObject(second, 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(second, &code);
  ::CloseHandle(second);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(WaitFor([h] { return !::IsIconic(h); }));
  EXPECT_TRUE(WaitFor([&] { return Read(log).find("msg=\"window shown\"") != std::string::npos; })) << Read(log);

  // Closing the window ends the program after its shutdown.
  ::PostMessageW(h, WM_CLOSE, 0, 0);
  ASSERT_EQ(::WaitForSingleObject(p, 60000), WAIT_OBJECT_0);
  ::GetExitCodeProcess(p, &code);
  EXPECT_EQ(code, 0u) << Read(log);
  EXPECT_NE(Read(log).find("msg=\"Velmo closed\""), std::string::npos) << Read(log);
}

// A window closed while its web view is still coming up ends the program
// through the App's shutdown all the same: its run mark goes, so the next
// start offers no crash report.
TEST(Window, ClosedBeforeItsWebViewIsUpTheProgramStillShutsDown) {
  fs::path dir;
  ASSERT_NO_FATAL_FAILURE(PortableCopy("velmo-window-early", dir));
  HANDLE p = Start(dir / "Velmo.exe", L"--portable --api=http://127.0.0.1:9", dir, L"VELMO_FAKE_WEBVIEW2_LATE=1");
  ASSERT_TRUE(p);
  struct Kill {
    HANDLE p;
    ~Kill() {
      if (::WaitForSingleObject(p, 0) == WAIT_TIMEOUT) ::TerminateProcess(p, 9);
      ::CloseHandle(p);
    }
  } kill{p};
  const fs::path page = dir / "page.log";
  const fs::path logs = dir / "roaming" / "Velmo" / "logs";
  ASSERT_TRUE(WaitFor([&] { return Read(page).find("controller held") != std::string::npos; })) << Read(page);
  EXPECT_TRUE(fs::exists(logs / "running.json"));
  HWND h = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (h = WindowOf(p)) != nullptr; }));
  ::PostMessageW(h, WM_CLOSE, 0, 0);
  ASSERT_EQ(::WaitForSingleObject(p, 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(p, &code);
  EXPECT_EQ(code, 0u) << Read(logs / "velmo.log");
  EXPECT_NE(Read(logs / "velmo.log").find("msg=\"Velmo closed\""), std::string::npos) << Read(logs / "velmo.log");
  EXPECT_FALSE(fs::exists(logs / "running.json")) << "the next start would offer a crash report";
}

}  // namespace
}  // namespace velmo::startup
