/*
 * Checks the parts of the priority code that need no real system: the quoting, the exact text of
 * the policy commands, and the raise with its undo. The commands are compared as whole strings, so
 * a change to any option shows up. The raise runs against a fake process whose level, failures and
 * number of changes the test controls.
 */
#include "desktop/live/watchers/priority.h"

#include <gtest/gtest.h>

namespace velmo::desktop {
namespace {

// Each of the five quote characters is doubled as itself, not turned into a plain quote.
// Everything else passes unchanged, including the Cyrillic text and the double quotes.
TEST(Priority, QuotesEveryQuoteCharacter) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"(C:\Program Files\Velmo\velmo.exe)", R"(C:\Program Files\Velmo\velmo.exe)"},
      {R"(C:\Users\O'Brien\velmo.exe)", R"(C:\Users\O''Brien\velmo.exe)"},
      {"a\u2018b\u2019c\u201Ad\u201Be", "a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be"},
      {"''", "''''"},
      {"\u201C\"x`$", "\u201C\"x`$"},  // double quotes and escapes mean nothing inside single quotes
      {"Пётр's", "Пётр''s"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(quotePowerShell(c.in), c.want) << c.in;
}

TEST(Priority, PolicyCommands) {
  EXPECT_EQ(qosClearCommand(),
            "Remove-NetQosPolicy -Name 'Velmo game' -PolicyStore ActiveStore -Confirm:$false -ErrorAction "
            "SilentlyContinue");
  // The older policy is always removed first, so there is never a second one.
  EXPECT_EQ(qosSetCommand("C:\\O'B\u2019\\velmo.exe"),
            "Remove-NetQosPolicy -Name 'Velmo game' -PolicyStore ActiveStore -Confirm:$false -ErrorAction "
            "SilentlyContinue;New-NetQosPolicy -Name 'Velmo game' -PolicyStore ActiveStore "
            "-AppPathNameMatchCondition 'C:\\O''B\u2019\u2019\\velmo.exe' -IPProtocolMatchCondition UDP "
            "-DSCPAction 46 -PriorityValue8021Action 6 -NetworkProfile All -ErrorAction Stop | Out-Null");
}

// A process with Windows-like priority classes whose read and write can each be made to fail.
class FakePriority final : public ProcessPriority {
 public:
  int level = 0;
  bool failGet = false, failSet = false;
  int sets = 0;
  Result<int> Current() override {
    if (failGet) return Fail(Errc::Permission, "no");
    return level;
  }
  // Windows' classes: high and realtime (above normal is 0x8000, not higher).
  bool High(int l) override { return l == 0x80 || l == 0x100; }
  int HighLevel() override { return 0x80; }
  Result<void> Set(int l) override {
    // Counted before the refusal, so a failed attempt counts as well.
    ++sets;
    if (failSet) return Fail(Errc::Permission, "no");
    level = l;
    return Ok();
  }
};

// The column raised is the level expected after raisePriority, and after is the one expected once
// the undo has run. Above normal is 0x8000, a larger number than high at 0x80 but a lower class:
// it must go to 0x80 and back, which a plain comparison of numbers would miss.
TEST(Priority, RaiseAndGiveBack) {
  struct Case {
    const char* name;
    int level;
    bool failGet, failSet;
    int raised, after;
    bool error;
  };
  const Case cases[] = {
      {"above normal", 0x8000, false, false, 0x80, 0x8000, false},
      {"already high", 0x80, false, false, 0x80, 0x80, false},
      {"realtime", 0x100, false, false, 0x100, 0x100, false},
      {"unreadable", 0x20, true, false, 0x20, 0x20, true},
      {"refused", 0x20, false, true, 0x20, 0x20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePriority p;
    p.level = c.level;
    p.failGet = c.failGet;
    p.failSet = c.failSet;
    Raised r = raisePriority(p);
    EXPECT_EQ(r.error.has_value(), c.error);
    EXPECT_EQ(p.level, c.raised);
    // Taken before the undo. In the refused case it is already 1 from the failed attempt, and the
    // undo must leave it there.
    int sets = p.sets;
    r.undo();
    EXPECT_EQ(p.level, c.after);
    if (c.level == 0x80 || c.level == 0x100 || c.error) {
      EXPECT_EQ(p.sets, sets);  // nothing changed, nothing set back
    }
  }
}

}  // namespace
}  // namespace velmo::desktop
