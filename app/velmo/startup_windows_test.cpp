// The start-up's Windows pieces that wine serves: the command line as the
// started program reads it back, the console's code page, the hidden
// runner and the user's identifier.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/dll_windows.h"
#include "desktop/live/watchers/priority.h"
#include "desktop/live/watchers/wifi.h"
#include "desktop/core/winproc.h"
#include "velmo/console.h"
#include "velmo/task.h"

namespace velmo::startup {
namespace {

using win::Wide;
using win::UTF8;

// The system's own parser of a command line (the one the runtime of a
// started program uses).
std::vector<std::string> SystemSplit(const std::string& line) {
  using ParseFn = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  auto parse = win::Bind<ParseFn>(L"shell32.dll", "CommandLineToArgvW");
  int n = 0;
  LPWSTR* w = parse(Wide("prog.exe " + line).c_str(), &n);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(UTF8(w[i]));
  ::LocalFree(w);
  return out;
}

// Whatever the arguments hold (quotes of every kind, trailing backslashes,
// blanks), the started program reads back exactly what was given: the
// elevated relaunch's arguments and PowerShell's command with a path that
// holds each quote character PowerShell honours.
TEST(CommandLine, TheSystemParserReadsBackEveryArgument) {
  const std::vector<std::vector<std::string>> cases = {
      {"--debug", "--api=https://x.example/a b"},
      {"", "a\"b", "c\\\"d", "e\\\\", "f g\\", "\\\\server\\share\\"},
      {"tab\there", "\"", "\\", "end\\\\\""},
      desktop::PowerShellArgs(desktop::qosSetCommand("C:\\Игры\\it's \u2018q\u2019 \u201Aw\u201B \"x\"\\Velmo.exe")),
  };
  for (const auto& args : cases) EXPECT_EQ(SystemSplit(desktop::JoinArgs(args)), args) << desktop::JoinArgs(args);
}

TEST(Console, RussianTextInCodePage866) {
  EXPECT_EQ(ToCodePage("Удалить Velmo?", 866), "\x93\xA4\xA0\xAB\xA8\xE2\xEC Velmo?");
  EXPECT_EQ(ToCodePage("Ёё «ok»", 866), "\xF0\xF1 <ok>");  // no guillemets in 866: their nearest form
  EXPECT_EQ(ToCodePage("", 866), "");
  // Console output read back: code page 866 decoded, UTF-8 kept as it is.
  EXPECT_EQ(desktop::DecodeOEM("\x8F\xE0\xA8\xA2\xA5\xE2"), "Привет");
  EXPECT_EQ(desktop::DecodeOEM("Привет"), "Привет");
}

// A hidden run's output, exit status and the kill at the context's end.
TEST(RunHidden, OutputStatusAndDeadline) {
  auto bg = Context::Background();
  auto ok = desktop::RunHidden(*bg, {"cmd.exe", "/c", "echo", "velmo-hello"});
  EXPECT_FALSE(ok.error) << ok.error->Text();
  EXPECT_NE(ok.output.find("velmo-hello"), std::string::npos) << ok.output;

  auto bad = desktop::RunHidden(*bg, {"cmd.exe", "/c", "exit 3"});
  ASSERT_TRUE(bad.error);
  EXPECT_NE(bad.error->Text().find("exit status 3"), std::string::npos) << bad.error->Text();

  auto missing = desktop::RunHidden(*bg, {"velmo-no-such-tool"});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->Code(), Errc::NotFound);

  // A loop that would run for minutes is killed at the context's end.
  auto [ctx, cancel] = Context::WithTimeout(bg, std::chrono::milliseconds(300));
  auto slow = desktop::RunHidden(*ctx, {"cmd.exe", "/c", "for /l %i in (1,1,1000000000) do @rem"});
  cancel();
  ASSERT_TRUE(slow.error);
  EXPECT_NE(slow.error->Text().find("killed"), std::string::npos) << slow.error->Text();
}

TEST(Token, UserIdentifier) {
  auto sid = UserSID();
  ASSERT_TRUE(sid) << sid.error().Text();
  EXPECT_TRUE(sid->starts_with("S-1-5-")) << *sid;
}

// The session's raise of the process: to high from below, back to the old
// class by the undo; at high already nothing changes and the undo keeps it.
TEST(ProcessPriority, RaisedToHighAndBack) {
  auto p = desktop::NewProcessPriority();
  HANDLE self = ::GetCurrentProcess();
  ASSERT_TRUE(::SetPriorityClass(self, ABOVE_NORMAL_PRIORITY_CLASS));
  auto raised = desktop::raisePriority(*p);
  EXPECT_FALSE(raised.error) << raised.error->Text();
  EXPECT_EQ(::GetPriorityClass(self), static_cast<DWORD>(HIGH_PRIORITY_CLASS));
  raised.undo();
  EXPECT_EQ(::GetPriorityClass(self), static_cast<DWORD>(ABOVE_NORMAL_PRIORITY_CLASS));

  ASSERT_TRUE(::SetPriorityClass(self, HIGH_PRIORITY_CLASS));
  auto again = desktop::raisePriority(*p);
  EXPECT_FALSE(again.error);
  ASSERT_TRUE(::SetPriorityClass(self, NORMAL_PRIORITY_CLASS));
  again.undo();  // nothing was changed, so nothing is put back
  EXPECT_EQ(::GetPriorityClass(self), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
}

// The WLAN service on an adapter that is not Wi-Fi gives no reading, and no
// adapter at all is its own error. (Wine's WLAN service stubs the network
// list and the interface settings with functions that abort, so Networks and
// the game mode are not called here.)
TEST(WLAN, AnAdapterThatIsNotWiFi) {
  auto w = desktop::NewWLAN();
  auto none = w->Current(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no adapter");

  using ToLuid = DWORD(WINAPI*)(NET_IFINDEX, PNET_LUID);
  auto toLuid = win::Bind<ToLuid>(L"iphlpapi.dll", "ConvertInterfaceIndexToLuid");
  ASSERT_TRUE(toLuid);
  NET_LUID loopback{};
  ASSERT_EQ(toLuid(1, &loopback), 0u);
  EXPECT_FALSE(w->Current(loopback.Value));
  EXPECT_EQ(w->RSSI(loopback.Value), 0);
  EXPECT_FALSE(desktop::wifiInfo(*w, loopback.Value));
}

// The start task through the Task Scheduler's interface: registered from
// text (no file) in a folder that did not exist, its Russian description
// intact, found again without force, and deleted. A folder of the test's own
// keeps the user's task apart. (Wine keeps only part of a definition, so the
// action's path cannot be read back here.)
TEST(StartTask, RegisteredFromTextAndDeleted) {
  auto sid = UserSID();
  ASSERT_TRUE(sid) << sid.error().Text();
  std::string folder = "\\VelmoTest" + std::to_string(::GetCurrentProcessId()) + "\\";
  std::string name = TaskName(*sid, folder);
  const std::string dir = "C:\\Program Files\\Tom & Jerry's";
  EXPECT_FALSE(RegisteredDefinition(name));

  auto r = EnsureTaskIn(folder, *sid, dir + "\\Velmo.exe", dir, false);
  ASSERT_TRUE(r) << r.error().Text();
  auto xml = RegisteredDefinition(name);
  ASSERT_TRUE(xml) << xml.error().Text();
  EXPECT_NE(xml->find("<Description>Запускает Velmo с правами администратора"), std::string::npos) << *xml;
  EXPECT_TRUE(EnsureTaskIn(folder, *sid, dir + "\\Velmo.exe", dir, false));
  EXPECT_TRUE(EnsureTaskIn(folder, *sid, dir + "\\Velmo.exe", dir, true));

  EXPECT_TRUE(DeleteTask(name));
  EXPECT_FALSE(RegisteredDefinition(name));
}

}  // namespace
}  // namespace velmo::startup
