/*
 * Keeps a session's Wi-Fi readings and runs its game mode. start takes the first reading, switches
 * the adapter's settings and leaves the packets' priority to a thread; refresh folds later
 * readings into the worst values; stop gives everything back. mu_ guards the readings, the undo
 * and the priority's outcome, while gate_ tells stop how far the thread is. reportLocked expects
 * mu_ to be held, and shows the game mode only before stop has cleared it.
 */
#include "desktop/live/watchers/wifi_session.h"

#include <chrono>
#include <cmath>

namespace velmo::desktop {

namespace {

// Rounds to the nearest whole number for the log: 866.7 becomes 867.
std::int64_t roundedInt(double v) { return static_cast<std::int64_t>(std::llround(v)); }

}  // namespace

WiFiSession::~WiFiSession() {
  if (!task_.joinable()) return;
  bool abandoned;
  {
    std::lock_guard lk(gate_->m);
    abandoned = gate_->abandoned;
  }
  if (abandoned) task_.detach();
  else task_.join();
}

void WiFiSession::start(bool homeIsWiFi, std::uint64_t adapter, bool priorityAllowed) {
  if (!homeIsWiFi || !env_.wlan) return;
  std::optional<WiFiLink> l = wifiInfo(*env_.wlan, adapter);
  if (l) {
    {
      std::lock_guard lk(mu_);
      adapter_ = adapter;
      wifi_ = *l;
      worst_ = *l;
    }
    env_.log.Info("wifi", {{"band", l->band()},
                           {"signal", l->Signal},
                           {"rssi", l->RSSI},
                           {"rx_mbps", roundedInt(l->RxMbps)},
                           {"tx_mbps", roundedInt(l->TxMbps)},
                           {"phy", l->Phy},
                           {"alt5", l->Alt5},
                           {"same_channel", l->SameChannel}});
  }
  // Reached without a reading too: the game mode does not depend on it, and the event is then
  // built with no link.
  if (!env_.gameSetting || !env_.gameSetting()) return;

  bool scansOff = false;
  if (auto undo = wifiGameMode(*env_.wlan, adapter); !undo) {
    env_.log.Info("wifi game mode", {{"error", undo.error()}});
  } else {
    std::lock_guard lk(mu_);
    mode_ = std::move(*undo);
    scansOff = true;
  }
  {
    std::lock_guard lk(gate_->m);
    // Set before the thread exists, so that a stop that follows at once waits for the step.
    gate_->done = false;
  }
  Step st{gate_, env_.markPriority, env_.setPriority, env_.log, priorityAllowed, scansOff};
  task_ = std::thread([this, st = std::move(st)] { priorityStep(st); });
}

// Until `finishing` is set, only st is used: a stop may have given up and the
// session be gone.
void WiFiSession::priorityStep(const Step& st) {
  const auto& gate = st.gate;
  const bool scansOff = st.scansOff;
  auto finish = [&gate] {
    std::lock_guard lk(gate->m);
    gate->done = true;
    gate->finishing = false;
    gate->cv.notify_all();
  };
  bool set = false;
  if (st.allowed && st.setPriority) {
    {
      std::lock_guard lk(gate->m);
      if (gate->abandoned) return finish();
    }
    // The mark precedes the policy, so a policy whose outcome is never recorded can still be found
    // and cleared.
    if (st.mark) st.mark();
    if (auto r = st.setPriority(); !r) st.log.Warn("the packets' priority", {{"error", r.error()}});
    else set = true;
  }
  {
    std::lock_guard lk(gate->m);
    if (gate->abandoned) return finish();
    gate->finishing = true;
  }
  std::optional<WiFiLink> l;
  {
    std::lock_guard lk(mu_);
    priority_ = set;
    l = wifi_;
  }
  env_.log.Info("wifi game mode", {{"scans_off", scansOff}, {"priority", set}});
  auto [text, note] = wifiModeEvent(scansOff, set, l ? &*l : nullptr);
  if (!text.empty() && env_.event) env_.event("good", text, note);
  finish();
}

void WiFiSession::refresh() {
  std::uint64_t adapter;
  {
    std::lock_guard lk(mu_);
    if (!wifi_) return;
    adapter = adapter_;
  }
  // Read without mu_, so that a slow WLAN service does not block others. A failed reading keeps
  // the previous values.
  std::optional<WiFiLink> l = wifiInfo(*env_.wlan, adapter);
  if (!l) return;
  std::lock_guard lk(mu_);
  wifi_ = *l;
  foldWorst(worst_, *l);
}

void WiFiSession::stop(const Context& ctx) {
  bool stepOver;
  {
    // The step's last part (its outcome and event) is short and always
    // awaited; the policy itself only until ctx ends.
    std::unique_lock lk(gate_->m);
    while (!gate_->done && (gate_->finishing || !ctx.Done())) gate_->cv.wait_for(lk, std::chrono::milliseconds(20));
    stepOver = gate_->done;
    if (!stepOver) gate_->abandoned = true;
  }
  std::function<void()> undo;
  bool priority;
  {
    std::lock_guard lk(mu_);
    undo = std::move(mode_);
    // A moved-from function has no specified state; the reset makes a second stop and a later
    // report see no game mode.
    mode_ = nullptr;
    priority = priority_;
    priority_ = false;
  }
  // Runs outside mu_ and before the early returns, so the adapter's settings go back even when the
  // priority step is not over.
  if (undo) undo();
  if (!stepOver) {
    // The policy may still appear: the state's key says so to the next start.
    env_.log.Warn("clear the packets' priority", {{"error", "the policy is still being set; left to the next start"}});
    return;
  }
  // A mark alone is reason enough to clear, for instance when setting the policy reported an
  // error.
  bool marked = env_.priorityMarked && env_.priorityMarked();
  if (!priority && !marked) return;
  if (!env_.clearPriority) return;
  if (auto r = env_.clearPriority(ctx); !r) {
    env_.log.Warn("clear the packets' priority", {{"error", r.error()}});
    return;
  }
  // Only after a successful clear; a failure returns above and keeps the mark.
  if (env_.unmarkPriority) env_.unmarkPriority();
}

std::optional<apitypes::WiFiReport> WiFiSession::reportLocked() const {
  if (!wifi_) return std::nullopt;
  return wifiReport(worst_, static_cast<bool>(mode_), priority_);
}

}  // namespace velmo::desktop
