// The WLAN service on Linux: nl80211 over generic netlink (libnl-genl-3).
// The connected access point and the ones heard come from the kernel's
// cached scan results (no scan is started), signal and rates from the
// access point's station entry. The game-mode settings have no counterpart
// here and answer "not supported".
#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/strings.h"
#include "desktop/wifi.h"

namespace velmo::desktop {

namespace {

// Every answer of the kernel is awaited at most this long.
constexpr int kReplySeconds = 2;

// A DOT11_PHY_TYPE value from the rate's kind: HT 7, VHT 8, HE 10, EHT 11,
// else 6 (ERP).
std::uint32_t phyOfRate(nlattr* rate) {
  nlattr* r[NL80211_RATE_INFO_MAX + 1] = {};
  if (!rate || nla_parse_nested(r, NL80211_RATE_INFO_MAX, rate, nullptr) != 0) return 0;
  if (r[NL80211_RATE_INFO_EHT_MCS]) return 11;
  if (r[NL80211_RATE_INFO_HE_MCS]) return 10;
  if (r[NL80211_RATE_INFO_VHT_MCS]) return 8;
  if (r[NL80211_RATE_INFO_MCS]) return 7;
  return 6;
}

// kbit/s of a rate attribute (the kernel gives units of 100 kbit/s).
std::uint32_t kbpsOfRate(nlattr* rate) {
  nlattr* r[NL80211_RATE_INFO_MAX + 1] = {};
  if (!rate || nla_parse_nested(r, NL80211_RATE_INFO_MAX, rate, nullptr) != 0) return 0;
  if (r[NL80211_RATE_INFO_BITRATE32]) return nla_get_u32(r[NL80211_RATE_INFO_BITRATE32]) * 100;
  if (r[NL80211_RATE_INFO_BITRATE]) return std::uint32_t(nla_get_u16(r[NL80211_RATE_INFO_BITRATE])) * 100;
  return 0;
}

class Netlink {
 public:
  ~Netlink() {
    if (sock_) nl_socket_free(sock_);
  }

  Result<void> Open() {
    sock_ = nl_socket_alloc();
    if (!sock_) return Fail(Errc::IO, "nl80211: no memory for a socket");
    if (int e = genl_connect(sock_); e < 0) return Fail(Errc::IO, Cat("nl80211: connect: ", nl_geterror(e)));
    timeval tv{kReplySeconds, 0};
    ::setsockopt(nl_socket_get_fd(sock_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    family_ = genl_ctrl_resolve(sock_, "nl80211");
    if (family_ < 0) return Fail(Errc::Unsupported, "nl80211: no wireless support in this system");
    return Ok();
  }

  using OnMessage = std::function<void(nlattr** tb)>;

 private:
  // One request: its handler and its outcome (1 while it runs, 0 done, a
  // negative errno when the kernel refused it).
  struct Call {
    const OnMessage* on;
    int err = 1;
  };

 public:

  // Sends cmd for the interface (and mac) and hands every answer to on.
  Result<void> Ask(std::uint8_t cmd, bool dump, std::uint32_t ifindex, const MAC* mac, const OnMessage& on) {
    nl_msg* m = nlmsg_alloc();
    if (!m) return Fail(Errc::IO, "nl80211: no memory for a message");
    genlmsg_put(m, NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, dump ? NLM_F_DUMP : 0, cmd, 0);
    nla_put_u32(m, NL80211_ATTR_IFINDEX, ifindex);
    if (mac) nla_put(m, NL80211_ATTR_MAC, int(mac->size()), mac->data());

    nl_cb* cb = nl_cb_alloc(NL_CB_DEFAULT);
    if (!cb) {
      nlmsg_free(m);
      return Fail(Errc::IO, "nl80211: no memory for callbacks");
    }
    Call call{&on};
    nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, &valid, &call);
    nl_cb_set(cb, NL_CB_FINISH, NL_CB_CUSTOM, &finish, &call.err);
    nl_cb_set(cb, NL_CB_ACK, NL_CB_CUSTOM, &finish, &call.err);
    nl_cb_err(cb, NL_CB_CUSTOM, &error, &call.err);

    int sent = nl_send_auto(sock_, m);
    nlmsg_free(m);
    int got = 0;
    while (sent >= 0 && call.err > 0 && got >= 0) got = nl_recvmsgs(sock_, cb);
    nl_cb_put(cb);
    if (sent < 0) return Fail(Errc::IO, Cat("nl80211: send: ", nl_geterror(sent)));
    if (got < 0 && call.err > 0) return Fail(Errc::IO, Cat("nl80211: receive: ", nl_geterror(got)));
    if (call.err < 0) return Fail(Errc::NotFound, Cat("nl80211: ", ::strerror(-call.err)));
    return Ok();
  }

 private:
  static int valid(nl_msg* msg, void* arg) {
    auto* c = static_cast<Call*>(arg);
    auto* gh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
    nlattr* tb[NL80211_ATTR_MAX + 1] = {};
    if (nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gh, 0), genlmsg_attrlen(gh, 0), nullptr) == 0) (*c->on)(tb);
    return NL_OK;
  }
  static int finish(nl_msg*, void* arg) {
    *static_cast<int*>(arg) = 0;
    return NL_STOP;
  }
  static int error(sockaddr_nl*, nlmsgerr* e, void* arg) {
    *static_cast<int*>(arg) = e->error < 0 ? e->error : -EIO;
    return NL_STOP;
  }

  nl_sock* sock_ = nullptr;
  int family_ = -1;
};

struct Heard {
  std::vector<BSS> aps;
  std::optional<BSS> associated;
};

Result<Heard> scanResults(std::uint64_t adapter) {
  Netlink nl;
  if (auto r = nl.Open(); !r) return Fail(r.error());
  Heard h;
  auto r = nl.Ask(NL80211_CMD_GET_SCAN, true, std::uint32_t(adapter), nullptr, [&](nlattr** tb) {
    if (!tb[NL80211_ATTR_BSS]) return;
    nlattr* b[NL80211_BSS_MAX + 1] = {};
    if (nla_parse_nested(b, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], nullptr) != 0) return;
    if (!b[NL80211_BSS_BSSID] || nla_len(b[NL80211_BSS_BSSID]) != 6) return;
    BSS e;
    std::memcpy(e.bssid.data(), nla_data(b[NL80211_BSS_BSSID]), 6);
    if (b[NL80211_BSS_FREQUENCY]) e.freqMHz = int(nla_get_u32(b[NL80211_BSS_FREQUENCY]));
    if (b[NL80211_BSS_SIGNAL_MBM]) e.rssi = std::int32_t(nla_get_u32(b[NL80211_BSS_SIGNAL_MBM])) / 100;
    if (nlattr* ie = b[NL80211_BSS_INFORMATION_ELEMENTS])
      e.ssid = ssidFromIEs({static_cast<const std::uint8_t*>(nla_data(ie)), std::size_t(nla_len(ie))});
    if (b[NL80211_BSS_STATUS]) {
      auto st = nla_get_u32(b[NL80211_BSS_STATUS]);
      if (st == NL80211_BSS_STATUS_ASSOCIATED || st == NL80211_BSS_STATUS_IBSS_JOINED) h.associated = e;
    }
    h.aps.push_back(std::move(e));
  });
  if (!r) return Fail(r.error());
  return h;
}

struct Station {
  int signal = 0;  // dBm; 0 when not given
  std::uint32_t rxKbps = 0, txKbps = 0;
  std::uint32_t phy = 0;
};

Result<Station> station(std::uint64_t adapter, const MAC& mac) {
  Netlink nl;
  if (auto r = nl.Open(); !r) return Fail(r.error());
  Station s;
  auto r = nl.Ask(NL80211_CMD_GET_STATION, false, std::uint32_t(adapter), &mac, [&](nlattr** tb) {
    if (!tb[NL80211_ATTR_STA_INFO]) return;
    nlattr* si[NL80211_STA_INFO_MAX + 1] = {};
    if (nla_parse_nested(si, NL80211_STA_INFO_MAX, tb[NL80211_ATTR_STA_INFO], nullptr) != 0) return;
    if (si[NL80211_STA_INFO_SIGNAL]) s.signal = std::int8_t(nla_get_u8(si[NL80211_STA_INFO_SIGNAL]));
    s.rxKbps = kbpsOfRate(si[NL80211_STA_INFO_RX_BITRATE]);
    s.txKbps = kbpsOfRate(si[NL80211_STA_INFO_TX_BITRATE]);
    s.phy = std::max(phyOfRate(si[NL80211_STA_INFO_RX_BITRATE]), phyOfRate(si[NL80211_STA_INFO_TX_BITRATE]));
  });
  if (!r) return Fail(r.error());
  return s;
}

class NoModes final : public WLANClient {
 public:
  Result<void> SetBackgroundScan(bool) override { return Fail(Errc::Unsupported, "not supported"); }
  Result<void> SetMediaStreaming(bool) override { return Fail(Errc::Unsupported, "not supported"); }
};

class LinuxWLAN final : public WLAN {
 public:
  Result<Connection> Current(std::uint64_t adapter) override {
    auto h = scanResults(adapter);
    if (!h) return Fail(h.error());
    if (!h->associated) return Fail(Errc::NotFound, "nl80211: not connected");
    Connection c;
    c.ssid = h->associated->ssid;
    c.bssid = h->associated->bssid;
    auto s = station(adapter, c.bssid);
    if (s) {
      c.signal = s->signal != 0 ? signalQuality(s->signal) : 0;
      c.rxKbps = s->rxKbps;
      c.txKbps = s->txKbps;
      c.phyType = s->phy;
    }
    if (c.signal == 0 && h->associated->rssi != 0) c.signal = signalQuality(h->associated->rssi);
    return c;
  }

  int RSSI(std::uint64_t adapter) override {
    auto h = scanResults(adapter);
    if (!h || !h->associated) return 0;
    auto s = station(adapter, h->associated->bssid);
    return s ? s->signal : 0;
  }

  std::vector<BSS> Networks(std::uint64_t adapter) override {
    auto h = scanResults(adapter);
    if (!h) return {};
    return std::move(h->aps);
  }

  Result<std::unique_ptr<WLANClient>> Open(std::uint64_t) override {
    return std::unique_ptr<WLANClient>(std::make_unique<NoModes>());
  }
};

}  // namespace

std::unique_ptr<WLAN> NewWLAN() { return std::make_unique<LinuxWLAN>(); }

}  // namespace velmo::desktop
