#include <gtest/gtest.h>

#include "shell/shell.h"

namespace velmo::shell {
namespace {

class FakeControl final : public Control {
 public:
  explicit FakeControl(bool showing) : showing_(showing) {}
  void Quit() override {}
  bool Show() override {
    ++shown;
    return showing_;
  }
  Result<void> Browse(const std::string&) override { return Ok(); }
  Result<std::string> PickDir(const std::string&, const std::string&) override { return std::string(); }
  int shown = 0;

 private:
  bool showing_;
};

// A knock is taken while the window is coming or open, and declined once it
// is closing: by the window itself, or after the run has let it go.
TEST(ShowRelay, DeclinesAKnockOnceTheWindowIsClosing) {
  ShowRelay relay;
  EXPECT_TRUE(relay.Show());  // before the window: kept for it
  FakeControl open(true);
  relay.Attach(&open);
  EXPECT_EQ(open.shown, 1);
  EXPECT_TRUE(relay.Show());
  FakeControl closing(false);
  relay.Attach(&closing);
  EXPECT_FALSE(relay.Show());
  relay.Detach();
  EXPECT_FALSE(relay.Show());
  EXPECT_EQ(closing.shown, 1);
}

}  // namespace
}  // namespace velmo::shell
