/*
 * Runs a WiFiSession over a fake WLAN and counting callbacks, and checks what a start changes and
 * what a stop gives back. Rig::session() builds the environment and the session; each test then
 * calls start, at times refresh, and stop. The priority step runs on its own thread, so its
 * results are read after a stop that waited for it, under a mutex, or through an atomic flag.
 */
#include "desktop/live/watchers/wifi_session.h"

#include <atomic>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/live/watchers/wifi_fake.h"

namespace velmo::desktop {
namespace {

const MAC kAP = {1, 2, 3, 4, 5, 6};

// The App and session around the Wi-Fi part: the setting, the state's key,
// the policy and the events.
struct Rig {
  std::shared_ptr<FakeWLAN> wlan = std::make_shared<FakeWLAN>();
  std::mutex mu;
  std::mutex appMu;
  bool setting = true;
  bool key = false;
  int sets = 0, clears = 0;
  bool failSet = false;
  std::promise<void> release;  // set when a held policy may go on
  bool holdSet = false;
  std::vector<std::vector<std::string>> events;
  std::shared_ptr<std::atomic<bool>> setReturned = std::make_shared<std::atomic<bool>>(false);
  // Declared last, so destroyed first: the callbacks use the members above, which must still be
  // there while the session's destructor waits for its step.
  std::unique_ptr<WiFiSession> s;

  Rig() {
    wlan->current = Connection{"Home", kAP, 8, 70, 400000, 300000};
    wlan->networks = {BSS{"Home", kAP, -60, 5180}};
  }
  WiFiSession& session() {
    WiFiEnv e;
    e.wlan = wlan;
    e.gameSetting = [this] { return setting; };
    e.markPriority = [this] {
      std::lock_guard lk(appMu);
      key = true;
    };
    e.priorityMarked = [this] {
      std::lock_guard lk(appMu);
      return key;
    };
    e.unmarkPriority = [this] {
      std::lock_guard lk(appMu);
      key = false;
    };
    // A promise gives its future only once, so session() may be called once per Rig.
    auto gate = std::make_shared<std::shared_future<void>>(release.get_future().share());
    e.setPriority = [this, gate, back = setReturned]() -> Result<void> {
      ++sets;
      if (holdSet) gate->wait();
      // Copied before the flag goes up: a test that sees the flag may end and destroy the Rig, so
      // nothing after it reads a member.
      bool fail = failSet;
      *back = true;
      if (fail) return Fail(Errc::Unknown, "policy refused");
      return Ok();
    };
    e.clearPriority = [this](const Context&) -> Result<void> {
      ++clears;
      return Ok();
    };
    // Takes mu itself, so the session has to call it without holding mu; a std::mutex locked twice
    // by one thread is undefined behaviour.
    e.event = [this](const std::string& k, const std::string& t, const std::string& n) {
      std::lock_guard lk(mu);
      events.push_back({k, t, n});
    };
    s = std::make_unique<WiFiSession>(mu, e);
    return *s;
  }
  std::optional<apitypes::WiFiReport> report() {
    std::lock_guard lk(mu);
    return s->reportLocked();
  }
};

TEST(WiFiSession, WiredHomeTouchesOnlyALeftPolicy) {
  Rig r;
  auto& s = r.session();
  s.start(false, 3, true);
  EXPECT_FALSE(r.report());
  s.stop(*Context::Background());
  EXPECT_EQ(r.clears, 0);

  Rig left;
  left.key = true;  // an earlier run set the policy
  auto& s2 = left.session();
  s2.start(false, 3, true);
  s2.stop(*Context::Background());
  EXPECT_EQ(left.clears, 1);
  EXPECT_FALSE(left.key);
}

TEST(WiFiSession, SettingOffReadsButChangesNothing) {
  Rig r;
  r.setting = false;
  auto& s = r.session();
  s.start(true, 3, true);
  // The start read 70% at 5180 MHz. The refresh sees 40% at 2412 MHz, and the report has the lower
  // signal and the newer band.
  r.wlan->current->signal = 40;
  r.wlan->networks[0].freqMHz = 2412;
  s.refresh();
  auto rep = r.report();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Signal, 40);
  EXPECT_EQ(rep->Band, "2.4");
  EXPECT_FALSE(rep->GameMode);
  EXPECT_FALSE(rep->Priority);
  s.stop(*Context::Background());
  EXPECT_EQ(r.sets, 0);
  EXPECT_EQ(r.clears, 0);
  EXPECT_EQ(r.wlan->settings->open, 0);
  EXPECT_TRUE(r.events.empty());
}

TEST(WiFiSession, GameModeAndPriorityGivenBack) {
  Rig r;
  r.wlan->refuseScan = true;  // one setting refused: the mode still counts as on
  auto& s = r.session();
  s.start(true, 3, true);
  // start() returns before the policy is set, so this polls for the event, up to 500 times 10 ms.
  // The lock is dropped before each sleep, or the event callback could not add anything.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(r.mu);
      if (!r.events.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto rep = r.report();
  ASSERT_TRUE(rep);
  EXPECT_TRUE(rep->GameMode);
  EXPECT_TRUE(rep->Priority);
  EXPECT_EQ(rep->RxMbps, 400);
  EXPECT_TRUE(r.wlan->settings->streaming);
  EXPECT_TRUE(r.key);
  {
    std::lock_guard lk(r.mu);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_NE(r.events[0][2].find("Windows не ищет"), std::string::npos);
    EXPECT_NE(r.events[0][2].find(", а пакеты игры"), std::string::npos);
  }
  s.stop(*Context::Background());
  EXPECT_EQ(r.wlan->settings->open, 0);
  EXPECT_FALSE(r.wlan->settings->streaming);
  EXPECT_EQ(r.clears, 1);
  EXPECT_FALSE(r.key);
}

TEST(WiFiSession, PolicyFailureKeepsTheKeyAndTheStopRemovesIt) {
  Rig r;
  r.failSet = true;
  r.release.set_value();
  auto& s = r.session();
  s.start(true, 3, true);
  // This stop waits for the step, so the counters and events can be read below without a lock.
  s.stop(*Context::Background());
  EXPECT_EQ(r.sets, 1);
  EXPECT_EQ(r.clears, 1);
  EXPECT_FALSE(r.key);
  ASSERT_EQ(r.events.size(), 1u);  // the scans only
  EXPECT_EQ(r.events[0][0], "good");
  EXPECT_EQ(r.events[0][1], "Wi-Fi в режиме игры: 5 ГГц · сигнал 70% · 400 Мбит/с");
  EXPECT_EQ(r.events[0][2].find("пакеты игры"), std::string::npos);
}

TEST(WiFiSession, AClosingWindowDoesNotWaitForThePolicy) {
  Rig r;
  r.holdSet = true;
  auto& s = r.session();
  s.start(true, 3, true);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  s.stop(*ctx);
  EXPECT_EQ(r.clears, 0);                // never removed before it was set
  EXPECT_EQ(r.wlan->settings->open, 0);  // the game mode is given back at once
  // The release comes only on the next line, so a destructor that waited for the held policy would
  // hang the test here.
  r.s.reset();  // the session goes while the policy is still being set
  r.release.set_value();
  for (int i = 0; i < 500 && !*r.setReturned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(*r.setReturned);
  EXPECT_TRUE(r.key);  // the next start removes it
  EXPECT_TRUE(r.events.empty());
}

}  // namespace
}  // namespace velmo::desktop
