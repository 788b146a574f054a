/*
 * Finds the adapter that carries a session's traffic, judges from ping samples whether the home
 * network causes the game's spikes, and words the warning. detectHome fills the HomeNet that the
 * session keeps in HomeState; each checkHome then runs homeStepLocked under the session's mutex
 * and logs and reports after releasing it. homeView turns the same state into the page's view,
 * which Visit maps to JSON.
 */
#include "desktop/live/watchers/home_net.h"

#include <cmath>

#include "base/jsonx.h"
#include "base/strings.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

std::string linkKind(std::uint32_t ifType) {
  switch (ifType) {
    case kIfEthernet:
      return "ethernet";
    case kIfWiFi:
      return "wifi";
    case kIfMobile:
    case kIfMobileCDMA:
      return "mobile";
    // Ethernet and "other" both get the router's wording in homeWarning; an empty link is kept for
    // "no adapter".
    default:
      return "other";
  }
}

HomeNet detectHome(NetAdapters& sys, const IPAddr& src) {
  if (!src.IsValid()) return {};
  auto list = sys.List();
  if (!list) return {};
  for (const HomeAdapter& a : *list) {
    // The first adapter holding src decides, even without a gateway: link and luid are then set
    // and gw stays invalid.
    bool holds = false;
    for (const IPAddr& u : a.unicast) holds = holds || u == src;
    if (!holds) continue;
    HomeNet h;
    h.link = linkKind(a.type);
    h.luid = a.luid;
    for (const IPAddr& g : a.gateways) {
      if (g.IsValid() && !g.IsUnspecified()) {
        h.gw = g;
        break;
      }
    }
    return h;
  }
  return {};
}

std::optional<AdapterCounters> adapterBytes(NetAdapters& sys, std::uint64_t luid) {
  if (luid == 0) return std::nullopt;
  return sys.Bytes(luid);
}

bool homeSpiky(const apitypes::PingStats& home, const apitypes::PingStats& game) {
  // At least ten answered pings are needed: 30 samples at 70 % loss leave 30 - 21 = 9, too few to
  // judge.
  const double lost = std::round(static_cast<double>(home.Samples) * home.LossPct / 100);
  if (static_cast<double>(home.Samples) - lost < 10) return false;
  if (!(game.MedianMs > 0)) return false;
  if (!jump(home) && home.LossPct < 10) return false;
  if (!jump(game) && game.LossPct < 5) return false;
  // Home must explain at least half of the game's rise above its median. Home 3 to 40 ms is 37,
  // game 40 to 70 ms is 30, and 37 >= 15 holds. Home loss of 10 % is enough by itself.
  return home.P95Ms - home.MedianMs >= 0.5 * (game.P95Ms - game.MedianMs) || home.LossPct >= 10;
}

std::pair<std::string, std::string> homeWarning(const HomeNet& home, const apitypes::PingStats& h,
                                                const std::optional<WiFiLink>& wifi) {
  const std::string ms = Cat(std::llround(h.P95Ms));
  // Tested before the link kind, so a provider's gateway gets the provider's wording on Wi-Fi too.
  if (!home.router())
    return {Cat(texts::kIspSpikes, ms, texts::kMs), texts::kIspSpikesNote};
  if (home.link == "wifi") {
    if (wifi && !wifi->summary().empty())
      return {Cat(texts::kWifiSpikes, ms, texts::kMsOpen, wifi->summary(), ")"),
              Cat(texts::kWifiSpikesLead, wifiAdvice(*wifi))};
    return {Cat(texts::kWifiSpikes, ms, texts::kMs), texts::kWifiSpikesNote};
  }
  if (home.link == "mobile")
    return {Cat(texts::kMobileSpikes, ms, texts::kMs), texts::kMobileSpikesNote};
  return {Cat(texts::kRouterSpikes, ms, texts::kMs), texts::kRouterSpikesNote};
}

std::optional<HomeView> homeView(const HomeState& s, const std::optional<WiFiLink>& wifi, bool gameMode,
                                 bool priority) {
  if (!s.home.gw.IsValid() && s.home.link.empty()) return std::nullopt;
  HomeView v;
  v.Link = s.home.link;
  v.Router = s.home.router();
  v.Silent = s.silent || !s.home.gw.IsValid();
  v.Spiky = s.now;
  if (wifi) {
    v.WiFi = wifi->summary();
    v.GameMode = gameMode;
    v.Priority = priority;
  }
  return v;
}

HomeStep homeStepLocked(HomeState& s, std::span<const LiveSample> all, std::int64_t nowMs) {
  HomeStep st;
  if (!s.home.gw.IsValid() || s.silent) return st;
  const auto last = recent(all, kHomeWindow);
  st.home = pingStats(Column(last, &LiveSample::h));
  // Silence needs a session without a single answer; a gateway that answered earlier and then
  // stops is not declared silent.
  if (st.home.Samples >= 10 && st.home.LossPct == 100 && s.answered == 0) {
    s.silent = true;
    st.silentNow = true;
    return st;
  }
  st.checked = true;
  st.game = pingStats(Column(last, &LiveSample::o));
  s.now = homeSpiky(st.home, st.game);
  if (s.now) {
    ++s.spiky;
    // Spiky checks in between are counted but not announced: after a warning at 1'000'000, one at
    // 1'290'000 stays quiet and one at 1'300'000 warns.
    if (s.warnedMs == 0 || nowMs - s.warnedMs >= kHomeWarnEveryMs) {
      st.warn = true;
      s.warnedMs = nowMs;
    }
  }
  return st;
}

void checkHome(const HomeHost& h, std::int64_t nowMs) {
  if (h.refreshWiFi) h.refreshWiFi();
  HomeStep st;
  HomeNet home;
  std::optional<WiFiLink> wifi;
  {
    // home and wifi are copied out because event takes this same mutex and would deadlock if
    // called here; the sample span is used only while it is held.
    std::lock_guard lk(*h.mu);
    st = homeStepLocked(*h.state, h.samplesLocked ? h.samplesLocked() : std::span<const LiveSample>{}, nowMs);
    home = h.state->home;
    if (st.warn && h.wifiLocked) wifi = h.wifiLocked();
  }
  if (st.silentNow) {
    h.log.Info("the gateway does not answer ping", {{"gateway", home.gw}});
    return;
  }
  if (!st.warn) return;
  auto [text, note] = homeWarning(home, st.home, wifi);
  if (h.event) h.event("warn", text, note);
  h.log.Info("home network spikes", {{"link", home.link},
                                     {"router_median", st.home.MedianMs},
                                     {"router_p95", st.home.P95Ms},
                                     {"game_median", st.game.MedianMs},
                                     {"game_p95", st.game.P95Ms}});
}

template <class IO>
void Visit(IO& io, HomeView& r) {
  io("link", r.Link);
  io("router", r.Router);
  io("silent", r.Silent);
  io("spiky", r.Spiky);
  io("median_ms", r.MedianMs, json::kOmitEmpty);
  io("p95_ms", r.P95Ms, json::kOmitEmpty);
  io("wifi", r.WiFi, json::kOmitEmpty);
  io("game_mode", r.GameMode, json::kOmitEmpty);
  io("priority", r.Priority, json::kOmitEmpty);
}

}  // namespace velmo::desktop

VELMO_JSON(velmo::desktop::HomeView)
