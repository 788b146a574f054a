// The home link found from the session's local address, its checks and its
// page view, and the Wi-Fi part with the packets' priority: their plugs into
// the session (plugWatchers' part, plugs.h).
#include <atomic>
#include <memory>

#include "desktop/live/match.h"
#include "desktop/live/plugs.h"
#include "desktop/live/watchers/wifi_session.h"

namespace velmo::desktop {

namespace {

// The callbacks that read or change the app's settings and saved state take a->mu themselves, so
// none of them may be called with it held.
WiFiEnv wifiEnv(LiveRecord& s, const WatchSystem& sys) {
  App* a = &s.a;
  WiFiEnv e;
  e.wlan = sys.wlan();
  e.log = a->log;
  e.gameSetting = [a] {
    std::lock_guard lk(a->mu);
    return a->st.Set.WiFiGame;
  };
  // The flag and the saved state change under one lock, so another change cannot slip in between
  // them.
  e.markPriority = [a] {
    std::lock_guard lk(a->mu);
    a->st.Priority = true;
    a->saveState();
  };
  e.priorityMarked = [a] {
    std::lock_guard lk(a->mu);
    return a->st.Priority;
  };
  e.unmarkPriority = [a] {
    std::lock_guard lk(a->mu);
    a->st.Priority = false;
    a->saveState();
  };
  // Where the tunnel's bind marks its own packets (Linux) that is all; where
  // it cannot (Windows) the system's policy marks the program's packets.
  // A mark of the tunnel's own sockets ends with them: its clearing has no
  // policy to remove.
  auto byTunnel = std::make_shared<std::atomic<bool>>(false);
  // Tries the tunnel first and the system's policy second. The weak pointer keeps the Wi-Fi part
  // from holding the connection open; once the connection is gone, the policy is used directly.
  e.setPriority = [a, sess = std::weak_ptr<ConnSession>(s.sess), set = sys.setPriority, byTunnel]() -> Result<void> {
    if (auto c = sess.lock()) {
      auto r = c->SetGamePriority(true);
      if (r) byTunnel->store(true);
      // Only Unsupported leads on to the policy. Success ends here, and so does another error,
      // which goes back to the caller as it is.
      if (r || r.error().Code() != Errc::Unsupported) return r;
    }
    return set(*a);
  };
  // Shares byTunnel with setPriority, so it knows which of the two ways was taken; it stays false
  // until the tunnel has marked its packets.
  e.clearPriority = [a, clear = sys.clearPriority, byTunnel](const Context& ctx) -> Result<void> {
    if (byTunnel->load()) return Ok();
    return clear(*a, ctx);
  };
  e.event = [&s](const std::string& kind, const std::string& text, const std::string& note) {
    s.event(kind, text, note);
  };
  return e;
}

}  // namespace

std::optional<WiFiLink> wifiOfLocked(const LiveRecord& s) {
  return s.wifi ? s.wifi->linkLocked() : std::nullopt;
}

HomeLink homeLinkOf(NetAdapters& sys, const IPAddr& src) {
  HomeNet h = detectHome(sys, src);
  return HomeLink{.gateway = h.gw, .link = h.link, .router = h.router(), .adapter = h.luid};
}

void plugHomeWiFi(LiveEnv& env, const WatchSystem& sys) {
  if (!env.detectHome)
    env.detectHome = [adapters = sys.adapters](const IPAddr& src) {
      // The adapters are listed anew at each call; without a list the result is an empty link.
      auto list = adapters();
      return list ? homeLinkOf(*list, src) : HomeLink{};
    };
  if (!env.checkHome)
    env.checkHome = [](LiveRecord& s, std::int64_t nowMs) {
      HomeHost h;
      h.mu = &s.mu;
      h.state = &s.homeState;
      std::shared_ptr<WiFiSession> wifi;
      {
        std::lock_guard lk(s.mu);
        // Copied under the lock so that refresh can run without it; the Wi-Fi part was given s.mu
        // to use itself.
        wifi = s.wifi;
      }
      if (wifi) h.refreshWiFi = [wifi] { wifi->refresh(); };
      h.samplesLocked = [&s] { return std::span<const LiveSample>(s.history.all()); };
      h.wifiLocked = [&s] { return wifiOfLocked(s); };
      h.event = [&s](const std::string& kind, const std::string& text, const std::string& note) {
        s.event(kind, text, note);
      };
      h.log = s.a.log;
      desktop::checkHome(h, nowMs);
    };
  if (!env.homeViewLocked)
    env.homeViewLocked = [](LiveRecord& s) -> RawJSON {
      // Both stay false unless a Wi-Fi part exists and has a report.
      bool gameMode = false, priority = false;
      if (s.wifi)
        if (auto r = s.wifi->reportLocked()) {
          gameMode = r->GameMode;
          priority = r->Priority;
        }
      auto v = homeView(s.homeState, wifiOfLocked(s), gameMode, priority);
      return v ? RawJSON{ToJSON(*v)} : RawJSON{};
    };
  env.matchParts.push_back([](LiveRecord& s, MatchInput& in) {
    // Adds to a home part that is already there and does not make one.
    if (in.home && s.wifi) in.home->wifi = s.wifi->reportLocked();
  });
  if (!env.startWiFi)
    env.startWiFi = [sys](LiveRecord& s, bool priorityAllowed) {
      auto w = std::make_shared<WiFiSession>(s.mu, wifiEnv(s, sys));
      HomeLink home;
      {
        std::lock_guard lk(s.mu);
        // Stored before start, so a stop that comes meanwhile finds it. start itself runs outside
        // the lock, on a copy of the home link.
        s.wifi = w;
        home = s.home;
      }
      w->start(home.link == "wifi", home.adapter, priorityAllowed);
    };
  if (!env.stopWiFi)
    env.stopWiFi = [](LiveRecord& s, const Context& ctx) {
      std::shared_ptr<WiFiSession> w;
      {
        std::lock_guard lk(s.mu);
        // The pointer stays in s.wifi after the stop, so the match report can still read the link.
        w = s.wifi;
      }
      if (w) w->stop(ctx);
    };
}

}  // namespace velmo::desktop
