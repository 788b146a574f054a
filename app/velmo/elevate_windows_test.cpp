// The relaunch's two starts with the system's calls stood in for: the shell
// is called on a thread that has COM, and the start task is run only after
// the foreground has been given away.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "velmo/elevate.h"
#include "velmo/elevate_windows.h"

namespace velmo::startup {
namespace {

// What the stand-in shell saw: CoInitializeEx's answer on the calling thread
// (S_FALSE: COM was there already in a single-threaded apartment) and the
// verb.
HRESULT seenInit = E_FAIL;
std::wstring seenVerb;
DWORD answer = 0;

BOOL WINAPI FakeShellExecute(SHELLEXECUTEINFOW* info) {
  seenInit = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (SUCCEEDED(seenInit)) ::CoUninitialize();
  seenVerb = info->lpVerb ? info->lpVerb : L"";
  if (answer) {
    ::SetLastError(answer);
    return FALSE;
  }
  return TRUE;
}

TEST(Relaunch, TheShellIsCalledWithCOMAndItsRefusalIsCancelled) {
  // A thread of its own, which has no COM before the call and none after.
  std::thread([] {
    answer = 0;
    auto ok = RunAsWith(FakeShellExecute, "C:\\Velmo\\Velmo.exe", {"--portable"});
    EXPECT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(seenInit, S_FALSE);
    EXPECT_EQ(seenVerb, L"runas");
    HRESULT after = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(after, S_OK) << "the apartment was left behind";
    if (SUCCEEDED(after)) ::CoUninitialize();

    answer = ERROR_CANCELLED;
    auto refused = RunAsWith(FakeShellExecute, "C:\\Velmo\\Velmo.exe", {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IsCancelled(refused.error()));
  }).join();
}

std::vector<std::string> calls;

BOOL WINAPI FakeAllow(DWORD pid) {
  calls.push_back(pid == ASFW_ANY ? "allow any" : "allow one");
  return TRUE;
}

TEST(Relaunch, TheTaskRunsAfterTheForegroundIsGiven) {
  calls.clear();
  auto r = RunTaskWith(FakeAllow, [] {
    calls.push_back("run task");
    return Result<void>(Ok());
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(calls, (std::vector<std::string>{"allow any", "run task"}));
}

}  // namespace
}  // namespace velmo::startup
