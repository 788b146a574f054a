#include "desktop/wifi_session.h"

#include <chrono>
#include <cmath>

namespace velmo::desktop {

namespace {

std::int64_t whole(double v) { return static_cast<std::int64_t>(std::llround(v)); }

}  // namespace

WiFiSession::~WiFiSession() {
  if (task_.joinable()) task_.join();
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
                           {"rx_mbps", whole(l->RxMbps)},
                           {"tx_mbps", whole(l->TxMbps)},
                           {"phy", l->Phy},
                           {"alt5", l->Alt5},
                           {"same_channel", l->SameChannel}});
  }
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
    std::lock_guard lk(doneMu_);
    done_ = false;
  }
  task_ = std::thread([this, priorityAllowed, scansOff] { priorityStep(priorityAllowed, scansOff); });
}

void WiFiSession::finishStep() {
  std::lock_guard lk(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

void WiFiSession::priorityStep(bool allowed, bool scansOff) {
  struct Done {
    WiFiSession* s;
    ~Done() { s->finishStep(); }
  } done{this};
  bool set = false;
  if (allowed && env_.setPriority) {
    if (env_.markPriority) env_.markPriority();
    if (auto r = env_.setPriority(); !r) env_.log.Warn("the packets' priority", {{"error", r.error()}});
    else set = true;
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
}

void WiFiSession::refresh() {
  std::uint64_t adapter;
  {
    std::lock_guard lk(mu_);
    if (!wifi_) return;
    adapter = adapter_;
  }
  std::optional<WiFiLink> l = wifiInfo(*env_.wlan, adapter);
  if (!l) return;
  std::lock_guard lk(mu_);
  wifi_ = *l;
  foldWorst(worst_, *l);
}

void WiFiSession::stop(const Context& ctx) {
  bool stepOver;
  {
    std::unique_lock lk(doneMu_);
    while (!done_ && !ctx.Done()) doneCv_.wait_for(lk, std::chrono::milliseconds(20));
    stepOver = done_;
  }
  std::function<void()> undo;
  bool priority;
  {
    std::lock_guard lk(mu_);
    undo = std::move(mode_);
    mode_ = nullptr;
    priority = priority_;
    priority_ = false;
  }
  if (undo) undo();
  if (!stepOver) {
    // The policy may still appear: the state's key says so to the next start.
    env_.log.Warn("clear the packets' priority", {{"error", "the policy is still being set; left to the next start"}});
    return;
  }
  bool marked = env_.priorityMarked && env_.priorityMarked();
  if (!priority && !marked) return;
  if (!env_.clearPriority) return;
  if (auto r = env_.clearPriority(ctx); !r) {
    env_.log.Warn("clear the packets' priority", {{"error", r.error()}});
    return;
  }
  if (env_.unmarkPriority) env_.unmarkPriority();
}

std::optional<apitypes::WiFiReport> WiFiSession::reportLocked() const {
  if (!wifi_) return std::nullopt;
  return wifiReport(worst_, static_cast<bool>(mode_), priority_);
}

}  // namespace velmo::desktop
