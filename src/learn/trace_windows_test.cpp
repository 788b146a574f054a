// The Windows kernel trace's errors: each step's failure under the name of
// its function, once, with the system's message for the code; the rights
// text only for a start the system refused. Under wine, which has no kernel
// trace, a start fails at the consumer's open, and says so.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "learn/fake_trace.h"
#include "learn/trace.h"
#include "learn/trace_windows.h"

namespace velmo::learn {
namespace {

TEST(WindowsTraceErrors, EachStepOnceWithTheSystemsTextRightsOnlyForTheStart) {
  struct Case {
    TraceStep step;
    unsigned long code;
    const char* name;
    Errc errc;
    bool admin;  // startSession says the rights are missing
  } cases[] = {
      {TraceStep::Start, ERROR_ACCESS_DENIED, "StartTrace", Errc::Permission, true},
      {TraceStep::Start, ERROR_NO_SYSTEM_RESOURCES, "StartTrace", Errc::IO, false},
      {TraceStep::Start, ERROR_ALREADY_EXISTS, "StartTrace", Errc::Exists, false},
      {TraceStep::Enable, ERROR_ACCESS_DENIED, "EnableTraceEx2", Errc::IO, false},
      {TraceStep::Open, ERROR_ACCESS_DENIED, "OpenTrace", Errc::IO, false},
      {TraceStep::Process, ERROR_WMI_INSTANCE_NOT_FOUND, "ProcessTrace", Errc::NotFound, false},
      {TraceStep::Process, ERROR_CANCELLED, "ProcessTrace", Errc::Cancelled, false},
      {TraceStep::Process, ERROR_INVALID_HANDLE, "ProcessTrace", Errc::IO, false},
  };
  auto src = std::make_shared<FakeTraceSource>();
  SetTraceSource(src);
  for (const Case& c : cases) {
    std::string label = Cat(c.name, " ", c.code);
    Error e = TraceStepError(c.step, c.code);
    EXPECT_EQ(e.Code(), c.errc) << label;
    EXPECT_EQ(e.Text(), Cat(c.name, ": ", win::SystemText(c.code))) << label;
    EXPECT_EQ(e.Text().find("Windows error"), std::string::npos) << e.Text();
    if (c.step == TraceStep::Process) continue;
    // A start that fails so (tried once more where the name is taken).
    src->FailStarts(c.errc == Errc::Exists ? std::vector<Error>{e, e} : std::vector<Error>{e});
    auto s = startSession(learnSlot, [](packet) {});
    ASSERT_FALSE(s) << label;
    EXPECT_EQ(IsNeedsAdmin(s.error()), c.admin) << label;
    EXPECT_EQ(s.error().Text(), c.admin ? errNeedsAdmin().Text() : e.Text()) << label;
  }
  SetTraceSource(nullptr);
}

bool UnderWine() { return win::Bind<void (*)()>(L"ntdll.dll", "wine_get_version") != nullptr; }

TEST(WindowsTrace, AStartWineCannotServeNamesItsStep) {
  if (!UnderWine()) GTEST_SKIP() << "wine's answer; a real system runs the trace or refuses the start";
  SetTraceSource(nullptr);
  auto s = startSession(learnSlot, [](packet) {});
  ASSERT_FALSE(s) << "wine ran a kernel trace";
  EXPECT_FALSE(IsNeedsAdmin(s.error())) << s.error().Text();
  EXPECT_EQ(s.error().Text(), Cat("OpenTrace: ", win::SystemText(ERROR_ACCESS_DENIED)));
  // The session it had started is gone: the next start fails the same way.
  auto again = startSession(learnSlot, [](packet) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), s.error().Text());
}

}  // namespace
}  // namespace velmo::learn
