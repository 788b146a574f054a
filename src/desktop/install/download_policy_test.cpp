// The background-download policy a session lowers: what it sets and gives
// back over a store of the test's own, and over this system's, which has none.
#include <gtest/gtest.h>

#include "desktop/core/sys.h"
#include "desktop/core/testutil.h"
#include "desktop/install/download_policy.h"

namespace velmo::desktop {
namespace {

using testutil::FakePolicy;

TEST(Updates, SetOnlyWhatIsAbsentAndRemoveOnlyWhatStillHoldsOurValue) {
  FakePolicy p;
  auto [set, err] = SlowUpdates(&p);
  EXPECT_FALSE(err);
  EXPECT_EQ(set, (std::vector<std::string>{"DOMaxBackgroundDownloadBandwidth"}));
  EXPECT_EQ(p.values.at("DOMaxBackgroundDownloadBandwidth"), 256u);
  // Already there: not named, not changed.
  auto again = SlowUpdates(&p);
  EXPECT_TRUE(again.first.empty());
  // Changed meanwhile: left.
  p.values["DOMaxBackgroundDownloadBandwidth"] = 512;
  EXPECT_TRUE(RestoreUpdates(&p, set));
  EXPECT_EQ(p.values.at("DOMaxBackgroundDownloadBandwidth"), 512u);
  p.values["DOMaxBackgroundDownloadBandwidth"] = 256;
  p.values["SomeoneElses"] = 256;
  EXPECT_TRUE(RestoreUpdates(&p, {"SomeoneElses", "DOMaxBackgroundDownloadBandwidth"}));
  EXPECT_EQ(p.values, (std::map<std::string, std::uint32_t>{{"SomeoneElses", 256}}));
  // Another type is rewritten as ours.
  p.wrong_type = {"DOMaxBackgroundDownloadBandwidth"};
  EXPECT_EQ(SlowUpdates(&p).first.size(), 1u);
}

TEST(Updates, TheUninstallUndoesWhatTheEndedSessionLeft) {
  FakePolicy p;
  State st;
  st.Slowed = SlowUpdates(&p).first;
  st.Priority = true;
  p.values["SomeoneElses"] = 1;
  int cleared = 0;
  std::optional<Error> err;
  EXPECT_TRUE(UndoSessionPolicies(st, &p, [&] {
    ++cleared;
    return Result<void>(Ok());
  }, &err));
  EXPECT_FALSE(err);
  EXPECT_EQ(p.values, (std::map<std::string, std::uint32_t>{{"SomeoneElses", 1}}));
  EXPECT_TRUE(st.Slowed.empty());
  EXPECT_FALSE(st.Priority);
  EXPECT_EQ(cleared, 1);

  // The packets' policy goes even when this user's state does not list it;
  // a failure keeps what it could not undo in the state.
  State other;
  other.Slowed = {"DOMaxBackgroundDownloadBandwidth"};
  other.Priority = true;
  p.values["DOMaxBackgroundDownloadBandwidth"] = 256;
  EXPECT_TRUE(UndoSessionPolicies(other, &p, [&] {
    ++cleared;
    return Result<void>(Fail(Errc::IO, "powershell"));
  }, &err));
  EXPECT_EQ(cleared, 2);
  EXPECT_TRUE(other.Priority);
  EXPECT_TRUE(other.Slowed.empty());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "powershell");
}

struct Linux : ::testing::Test {
  std::shared_ptr<MemorySink> lines = std::make_shared<MemorySink>();
  std::shared_ptr<System> sys = NewSystem(Logger(lines, Level::Debug));
};

TEST_F(Linux, NoBackgroundDownloadPolicyIsEverTakenAsSet) {
  PolicyStore* p = sys->Policy();
  ASSERT_TRUE(p);
  auto [set, err] = SlowUpdates(p);
  EXPECT_TRUE(set.empty());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code(), Errc::Unsupported);
  for (auto r : {p->Set("DOMaxBackgroundDownloadBandwidth", 256), p->Delete("DOMaxBackgroundDownloadBandwidth")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), Errc::Unsupported);
  }
  // A name a state file kept from before is nothing to remove here.
  EXPECT_TRUE(RestoreUpdates(p, {"DOMaxBackgroundDownloadBandwidth"}));
}

}  // namespace
}  // namespace velmo::desktop
