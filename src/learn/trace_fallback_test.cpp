#include <gtest/gtest.h>

#include "learn/fake_trace.h"
#include "learn/trace_fallback.h"

namespace velmo::learn {
namespace {

// The kernel trace refused: the fallback runs the sessions from then on, and
// the reason is logged once; a name in use is the caller's answer, not a
// reason to fall back.
TEST(TraceFallback, RefusedOnceThenTheFallbackWithOneLogLine) {
  auto primary = std::make_shared<FakeTraceSource>();
  auto fallback = std::make_shared<FakeTraceSource>();
  auto sink = std::make_shared<MemorySink>();
  auto src = WithFallback(primary, fallback, Logger(sink, Level::Info));

  primary->AddForeign(std::string(traceSessionNames[learnSlot]), false);
  auto held = src->Start(traceSessionNames[learnSlot], learnSlot);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Code(), Errc::Exists);
  EXPECT_EQ(fallback->Starts(), 0);

  primary->FailStarts({Error(Errc::Unsupported, "load the trace programs: no kernel type information")});
  for (int i = 0; i < 2; ++i) {
    auto run = src->Start(traceSessionNames[trafficSlot], trafficSlot);
    ASSERT_TRUE(run) << run.error().Text();
    (*run)->Stop();
  }
  EXPECT_EQ(fallback->Starts(), 2);
  EXPECT_EQ(primary->Starts(), 2);  // the name in use, then the refusal
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find("no kernel type information"), std::string::npos) << sink->Lines()[0];
}

}  // namespace
}  // namespace velmo::learn
