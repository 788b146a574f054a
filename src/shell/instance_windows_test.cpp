#include "shell/instance.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "base/access_windows.h"
#include "base/dll_windows.h"
#include "base/log.h"
#include "base/strings.h"

namespace velmo::shell {
namespace {

std::string TempDir(const char* tag) {
  auto d = std::filesystem::temp_directory_path() /
           (std::string("velmo-inst-") + tag + "-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::remove_all(d);
  return d.string();
}

bool WaitFor(const std::atomic<int>& n, int want) {
  for (int i = 0; i < 6000 && n < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return n == want;
}

// The named mutex answers "already there" to a second open in this process
// as in another, so one process plays both launches.
TEST(InstanceLock, SecondTakerKnocksOverThePipeAndGetsNothing) {
  std::string dir = TempDir("a") + "\\nested";
  std::atomic<int> shown{0};
  auto first = TakeInstanceLock(dir, "velmo-app-test", [&] { ++shown; return true; });
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(*first);
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  for (int knock = 1; knock <= 2; ++knock) {
    auto second = TakeInstanceLock(dir, "velmo-app-test", [] {
      ADD_FAILURE() << "the second launch showed";
      return true;
    });
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_FALSE(*second);
    EXPECT_TRUE(WaitFor(shown, knock)) << "knock " << knock;
  }

  // Once the holder lets go, the next launch holds the lock itself.
  first->reset();
  std::atomic<int> shownAgain{0};
  auto again = TakeInstanceLock(dir, "velmo-app-test", [&] { ++shownAgain; return true; });
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(*again);
  auto third = TakeInstanceLock(dir, "velmo-app-test", [] { return true; });
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
  EXPECT_TRUE(WaitFor(shownAgain, 1));
  again->reset();
  EXPECT_EQ(shown, 2);
  std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
}

// The lock belongs to its folder: another per-user folder (another test
// run, another account's copy) has its own; the same folder written with
// other case or separators is the same lock.
TEST(InstanceLock, OneLockPerFolder) {
  std::string a = TempDir("b"), b = TempDir("c");
  auto la = TakeInstanceLock(a, "velmo-app-test", [] { return true; });
  auto lb = TakeInstanceLock(b, "velmo-app-test", [] { return true; });
  ASSERT_TRUE(la && lb);
  EXPECT_TRUE(*la);
  EXPECT_TRUE(*lb);
  std::string upper = a;
  for (char& c : upper) c = c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto same = TakeInstanceLock(upper, "velmo-app-test", [] { return true; });
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  la->reset();
  lb->reset();
  std::filesystem::remove_all(a);
  std::filesystem::remove_all(b);
}

// ---- a squatter: another program that makes the lock's names first ----

constexpr const char* kSquatEnv = "VELMO_SQUAT";

// Run only as the child of the tests below, from a copy of this program
// (another file): makes the pipe named in the environment, and the
// session's section telling it when one is named there too, and answers
// "ok" to whatever comes, until it is ended.
TEST(InstanceSquatter, Serve) {
  const char* arg = std::getenv(kSquatEnv);
  if (!arg) GTEST_SKIP() << "only as the child of the squatter tests";
  const std::string a = arg;
  const std::wstring pipe = win::Wide(a.substr(0, a.find('|')));
  const std::wstring tell = a.find('|') == std::string::npos ? L"" : win::Wide(a.substr(a.find('|') + 1));
  HANDLE section = nullptr;
  if (!tell.empty()) {
    section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 512, tell.c_str());
    ASSERT_TRUE(section);
    auto* v = static_cast<wchar_t*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 512));
    ASSERT_TRUE(v);
    pipe.copy(v, pipe.size());
    v[pipe.size()] = L'\0';
    UnmapViewOfFile(v);
  }
  HANDLE h = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 64, 64,
                              0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (;;) {
    if (ConnectNamedPipe(h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
      char buf[16];
      DWORD n = 0;
      ReadFile(h, buf, sizeof buf, &n, nullptr);
      WriteFile(h, "ok\n", 3, &n, nullptr);
      FlushFileBuffers(h);
    }
    DisconnectNamedPipe(h);
  }
}

// The squatter, started from a copy of this program; ended with the test.
class Squatter {
 public:
  Squatter(const std::string& tag, const std::string& what) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    copy_ = std::filesystem::temp_directory_path() / ("velmo-squatter-" + tag + "-" + std::to_string(GetCurrentProcessId()) + ".exe");
    std::filesystem::copy_file(self, copy_, std::filesystem::copy_options::overwrite_existing);
    std::wstring cmd = L"\"" + copy_.wstring() + L"\" --gtest_filter=InstanceSquatter.Serve";
    SetEnvironmentVariableW(L"VELMO_SQUAT", win::Wide(what).c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      process_ = pi.hProcess;
    }
    SetEnvironmentVariableW(L"VELMO_SQUAT", nullptr);
  }
  ~Squatter() {
    if (process_) {
      TerminateProcess(process_, 9);
      WaitForSingleObject(process_, 60000);
      CloseHandle(process_);
    }
    std::error_code ec;
    std::filesystem::remove(copy_, ec);
  }
  bool Started() const { return process_ != nullptr; }

 private:
  std::filesystem::path copy_;
  HANDLE process_ = nullptr;
};

// Whether the pipe is there, waited for at most a minute.
bool PipeUp(const std::wstring& name) {
  for (int i = 0; i < 6000; ++i) {
    if (WaitNamedPipeW(name.c_str(), 10) || GetLastError() == ERROR_SEM_TIMEOUT) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The lock's name for a folder, as the lock forms it (the id, "-" and the
// folder's FNV-1a hash without regard to case or separators).
std::string LockName(const std::string& id, const std::string& dir) {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : dir) {
    auto b = static_cast<unsigned char>(c == '/' ? '\\' : c);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    h = (h ^ b) * 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return id + "-" + hex;
}

// Another program that made the pipe of the lock's name before the first
// window started answers "ok" to any knock: the second launch still reaches
// the running window, which comes forward.
TEST(InstanceLock, APipeMadeFirstByAnotherDoesNotStandBetweenTheLaunches) {
  const std::string dir = TempDir("squat");
  const std::string id = Cat("velmo-sq-", GetCurrentProcessId());
  const std::wstring taken = win::Wide(Cat("\\\\.\\pipe\\", LockName(id, dir)));
  Squatter squatter("a", win::UTF8(taken));
  ASSERT_TRUE(squatter.Started());
  ASSERT_TRUE(PipeUp(taken));

  std::atomic<int> shown{0};
  auto first = TakeInstanceLock(dir, id, [&] { ++shown; return true; });
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(*first);
  auto second = TakeInstanceLock(dir, id, [] { return true; });
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(*second);
  EXPECT_TRUE(WaitFor(shown, 1)) << "the running window was not reached";

  // Its pipe is for this user and the administrators alone.
  HANDLE told = OpenFileMappingW(FILE_MAP_READ, FALSE, win::Wide(Cat("Local\\", LockName(id, dir), "-pipe")).c_str());
  ASSERT_TRUE(told);
  const auto* name = static_cast<const wchar_t*>(MapViewOfFile(told, FILE_MAP_READ, 0, 0, 0));
  ASSERT_TRUE(name);
  const std::wstring pipe = name;
  UnmapViewOfFile(name);
  CloseHandle(told);
  EXPECT_NE(pipe, taken);
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Its one instance may still be busy with the knock: waited for.
  HANDLE client = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 60 && client == INVALID_HANDLE_VALUE; ++i) {
    client = CreateFileW(pipe.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeW(pipe.c_str(), 1000);
  }
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  const DWORD rc =
      GetSecurityInfo(client, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &sd);
  CloseHandle(client);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                                   nullptr));
  const std::string sddl = win::UTF8(text);
  LocalFree(text);
  LocalFree(sd);
  EXPECT_EQ(sddl, Cat("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;", win::CurrentUserSid(), ")"));
  first->reset();
  std::filesystem::remove_all(dir);
}

// A holder's section telling a pipe that another program serves: its "ok"
// is not believed, and the launch says so in its log.
TEST(InstanceLock, APipeAnotherProgramServesIsNotBelieved) {
  const std::string dir = TempDir("forged");
  const std::string id = Cat("velmo-fg-", GetCurrentProcessId());
  const std::string name = LockName(id, dir);
  const std::string pipe = Cat("\\\\.\\pipe\\", name, "-0123456789abcdef");
  Squatter squatter("b", Cat(pipe, "|Local\\", name, "-pipe"));
  ASSERT_TRUE(squatter.Started());
  ASSERT_TRUE(PipeUp(win::Wide(pipe)));
  // The mutex is there, as a holder's would be.
  HANDLE m = CreateMutexW(nullptr, FALSE, win::Wide(Cat("Local\\", name)).c_str());
  ASSERT_TRUE(m);
  auto sink = std::make_shared<MemorySink>();
  auto second = TakeInstanceLock(dir, id, [] { return true; }, Logger(sink, Level::Debug));
  CloseHandle(m);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(*second);
  std::string lines;
  for (const auto& l : sink->Lines()) lines += l + "\n";
  EXPECT_NE(lines.find("the pipe is served by another program; not believed"), std::string::npos) << lines;
  EXPECT_NE(lines.find("velmo-squatter-b-"), std::string::npos) << lines;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmo::shell
