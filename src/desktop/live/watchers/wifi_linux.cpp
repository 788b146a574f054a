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
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>

#include "base/strings.h"
#include "desktop/live/watchers/wifi_linux.h"

namespace velmo::desktop {

namespace {

// Every answer of the kernel is awaited at most this long.
constexpr int kReplySeconds = 2;

// A policy table: each attribute read gets its type and least length; the
// rest stay unread.
template <std::size_t N>
struct Policy {
  // Attribute numbers index the table directly, so it needs N + 1 slots for 0 to N. A slot left at
  // zero puts no check on its attribute, so an attribute must be set here before its value is
  // read.
  std::array<nla_policy, N + 1> at{};
  Policy& set(int attr, std::uint16_t type, std::uint16_t minlen) {
    at[std::size_t(attr)].type = type;
    at[std::size_t(attr)].minlen = minlen;
    return *this;
  }
  nla_policy* get() { return at.data(); }
};

// The static table is filled at the first call and then shared. The least lengths let the parser
// read four-byte numbers without checks of its own. The information elements have least length 0,
// since an empty list is valid and just gives no name.
nla_policy* bssPolicy() {
  static Policy<NL80211_BSS_MAX> p = Policy<NL80211_BSS_MAX>()
                                         .set(NL80211_BSS_BSSID, NLA_UNSPEC, 6)
                                         .set(NL80211_BSS_FREQUENCY, NLA_U32, 4)
                                         .set(NL80211_BSS_SIGNAL_MBM, NLA_U32, 4)
                                         .set(NL80211_BSS_STATUS, NLA_U32, 4)
                                         .set(NL80211_BSS_INFORMATION_ELEMENTS, NLA_UNSPEC, 0);
  return p.get();
}

// The signal is a single byte here, unlike the 32-bit signal of a scan result. The two rates are
// only marked as nested; rateOf checks what is inside them.
nla_policy* stationPolicy() {
  static Policy<NL80211_STA_INFO_MAX> p = Policy<NL80211_STA_INFO_MAX>()
                                              .set(NL80211_STA_INFO_SIGNAL, NLA_U8, 1)
                                              .set(NL80211_STA_INFO_RX_BITRATE, NLA_NESTED, 0)
                                              .set(NL80211_STA_INFO_TX_BITRATE, NLA_NESTED, 0);
  return p.get();
}

// Both widths of the bitrate are listed because either may be present. The MCS entries are used
// only for their presence, which tells the generation.
nla_policy* ratePolicy() {
  static Policy<NL80211_RATE_INFO_MAX> p = Policy<NL80211_RATE_INFO_MAX>()
                                               .set(NL80211_RATE_INFO_BITRATE, NLA_U16, 2)
                                               .set(NL80211_RATE_INFO_BITRATE32, NLA_U32, 4)
                                               .set(NL80211_RATE_INFO_MCS, NLA_U8, 1)
                                               .set(NL80211_RATE_INFO_VHT_MCS, NLA_U8, 1)
                                               .set(NL80211_RATE_INFO_HE_MCS, NLA_U8, 1)
                                               .set(NL80211_RATE_INFO_EHT_MCS, NLA_U8, 1);
  return p.get();
}

// The top level checks just the two containers that the parsers open. Others, such as the
// interface index, pass unchecked and are not read.
nla_policy* messagePolicy() {
  static Policy<NL80211_ATTR_MAX> p =
      Policy<NL80211_ATTR_MAX>().set(NL80211_ATTR_BSS, NLA_NESTED, 0).set(NL80211_ATTR_STA_INFO, NLA_NESTED, 0);
  return p.get();
}

// A rate attribute: kbit/s (the kernel gives units of 100 kbit/s) and the
// DOT11_PHY_TYPE of its kind: HT 7, VHT 8, HE 10, EHT 11, else 6 (ERP).
// False when it is malformed.
struct Rate {
  std::uint32_t kbps = 0;
  std::uint32_t phy = 0;
};
// A missing rate is no failure: it gives 0 kbit/s and phy 0. None is returned only when the nested
// attributes break the policy, and the caller then drops the whole station answer.
std::optional<Rate> rateOf(nlattr* rate) {
  Rate out;
  if (!rate) return out;
  nlattr* r[NL80211_RATE_INFO_MAX + 1] = {};
  if (nla_parse_nested(r, NL80211_RATE_INFO_MAX, rate, ratePolicy()) != 0) return std::nullopt;
  // A 32-bit rate past what kbit/s in 32 bits can hold is unknown, not wrapped.
  if (r[NL80211_RATE_INFO_BITRATE32]) {
    // The product is formed in 64 bits so that the limit can be tested: 8667 gives 866700 kbit/s,
    // 42949672 gives 4294967200 and still fits, 42949673 would not and becomes 0.
    const std::uint64_t kbps = std::uint64_t(nla_get_u32(r[NL80211_RATE_INFO_BITRATE32])) * 100;
    out.kbps = kbps <= UINT32_MAX ? std::uint32_t(kbps) : 0;
  }
  else if (r[NL80211_RATE_INFO_BITRATE]) out.kbps = std::uint32_t(nla_get_u16(r[NL80211_RATE_INFO_BITRATE])) * 100;
  // The newest generation is tested first, so it wins if several MCS attributes are present. A
  // rate without any of them counts as 6.
  out.phy = r[NL80211_RATE_INFO_EHT_MCS]  ? 11
            : r[NL80211_RATE_INFO_HE_MCS] ? 10
            : r[NL80211_RATE_INFO_VHT_MCS] ? 8
            : r[NL80211_RATE_INFO_MCS]     ? 7
                                           : 6;
  return out;
}

// The message's top attributes; false when malformed.
bool parseTop(nlattr** tb, std::span<const std::uint8_t> attrs) {
  // The parser takes the length as an int, so a larger size must be refused before the cast below
  // could turn it negative.
  if (attrs.size() > std::size_t(INT32_MAX)) return false;
  // The cast removes const only because libnl's signature wants it; the bytes are just read. The
  // entries put in tb point into attrs, so they hold no longer than that buffer.
  auto* head = reinterpret_cast<nlattr*>(const_cast<std::uint8_t*>(attrs.data()));
  return nla_parse(tb, NL80211_ATTR_MAX, head, int(attrs.size()), messagePolicy()) == 0;
}

}  // namespace

std::optional<HeardBSS> parseScanAnswer(std::span<const std::uint8_t> attrs) {
  nlattr* tb[NL80211_ATTR_MAX + 1] = {};
  if (!parseTop(tb, attrs) || !tb[NL80211_ATTR_BSS]) return std::nullopt;
  nlattr* b[NL80211_BSS_MAX + 1] = {};
  if (nla_parse_nested(b, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], bssPolicy()) != 0) return std::nullopt;
  // The policy refuses fewer than six bytes; this also refuses more, so the copy below fills the
  // address exactly.
  if (!b[NL80211_BSS_BSSID] || nla_len(b[NL80211_BSS_BSSID]) != 6) return std::nullopt;
  HeardBSS h;
  BSS& e = h.bss;
  std::memcpy(e.bssid.data(), nla_data(b[NL80211_BSS_BSSID]), 6);
  if (b[NL80211_BSS_FREQUENCY]) e.freqMHz = int(nla_get_u32(b[NL80211_BSS_FREQUENCY]));
  // The kernel gives hundredths of a dBm as a signed number in an unsigned attribute. The cast
  // restores the sign before dividing: -4500 becomes -45, and -4550 also becomes -45, as the
  // division drops the fraction.
  if (b[NL80211_BSS_SIGNAL_MBM]) e.rssi = std::int32_t(nla_get_u32(b[NL80211_BSS_SIGNAL_MBM])) / 100;
  if (nlattr* ie = b[NL80211_BSS_INFORMATION_ELEMENTS])
    e.ssid = ssidFromIEs({static_cast<const std::uint8_t*>(nla_data(ie)), std::size_t(nla_len(ie))});
  if (b[NL80211_BSS_STATUS]) {
    auto st = nla_get_u32(b[NL80211_BSS_STATUS]);
    // Joining an ad hoc network counts as connected too; being merely authenticated does not.
    h.associated = st == NL80211_BSS_STATUS_ASSOCIATED || st == NL80211_BSS_STATUS_IBSS_JOINED;
  }
  return h;
}

std::optional<StationInfo> parseStationAnswer(std::span<const std::uint8_t> attrs) {
  nlattr* tb[NL80211_ATTR_MAX + 1] = {};
  if (!parseTop(tb, attrs) || !tb[NL80211_ATTR_STA_INFO]) return std::nullopt;
  nlattr* si[NL80211_STA_INFO_MAX + 1] = {};
  if (nla_parse_nested(si, NL80211_STA_INFO_MAX, tb[NL80211_ATTR_STA_INFO], stationPolicy()) != 0) return std::nullopt;
  auto rx = rateOf(si[NL80211_STA_INFO_RX_BITRATE]);
  auto tx = rateOf(si[NL80211_STA_INFO_TX_BITRATE]);
  if (!rx || !tx) return std::nullopt;
  StationInfo s;
  // The byte holds a signed dBm value: 204 read as int8 is -52. Without the cast it would be a
  // large positive signal.
  if (si[NL80211_STA_INFO_SIGNAL]) s.signal = std::int8_t(nla_get_u8(si[NL80211_STA_INFO_SIGNAL]));
  s.rxKbps = rx->kbps;
  s.txKbps = tx->kbps;
  // The directions may differ in kind, and the higher value is kept: a VHT receive rate (8) with a
  // plain transmit rate (6) gives 8.
  s.phy = std::max(si[NL80211_STA_INFO_RX_BITRATE] ? rx->phy : 0, si[NL80211_STA_INFO_TX_BITRATE] ? tx->phy : 0);
  return s;
}

namespace {

// Owns one netlink socket for a short exchange. Open must succeed before Ask, which needs both the
// connected socket and the family number resolved there.
class Netlink {
 public:
  ~Netlink() {
    if (sock_) nl_socket_free(sock_);
  }

  Result<void> Open() {
    sock_ = nl_socket_alloc();
    if (!sock_) return Fail(Errc::IO, "nl80211: no memory for a socket");
    if (int e = genl_connect(sock_); e < 0) return Fail(Errc::IO, Cat("nl80211: connect: ", nl_geterror(e)));
    // The timeout has to come after the connect, which creates the descriptor, and before the
    // family lookup, which already waits for an answer of the kernel.
    timeval tv{kReplySeconds, 0};
    ::setsockopt(nl_socket_get_fd(sock_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    family_ = genl_ctrl_resolve(sock_, "nl80211");
    if (family_ < 0) return Fail(Errc::Unsupported, "nl80211: no wireless support in this system");
    return Ok();
  }

  // The attribute bytes of one answer.
  using OnMessage = std::function<void(std::span<const std::uint8_t> attrs)>;

 private:
  // One request: its handler and its outcome (1 while it runs, 0 done, a
  // negative errno when the kernel refused it).
  struct Call {
    // A plain pointer is enough: Ask returns only after its receive loop is over, so the caller's
    // handler outlives the call.
    const OnMessage* on;
    int err = 1;
  };

 public:

  // Sends cmd for the interface (and mac) and hands every answer to on.
  Result<void> Ask(std::uint8_t cmd, bool dump, std::uint32_t ifindex, const MAC* mac, const OnMessage& on) {
    nl_msg* m = nlmsg_alloc();
    if (!m) return Fail(Errc::IO, "nl80211: no memory for a message");
    // Port and sequence number are left to libnl, which fills them in on sending. With the dump
    // flag the kernel lists all entries, without it a single one.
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
    // A dump ends with a finish message, a single request with an acknowledgement. Both lead to
    // the same handler, which sets err to 0 and so ends the receive loop.
    nl_cb_set(cb, NL_CB_FINISH, NL_CB_CUSTOM, &finish, &call.err);
    nl_cb_set(cb, NL_CB_ACK, NL_CB_CUSTOM, &finish, &call.err);
    nl_cb_err(cb, NL_CB_CUSTOM, &error, &call.err);

    int sent = nl_send_auto(sock_, m);
    // The message is not needed once sent, so it is freed here for success and failure alike. The
    // callbacks stay until the loop is done.
    nlmsg_free(m);
    int got = 0;
    while (sent >= 0 && call.err > 0 && got >= 0) got = nl_recvmsgs(sock_, cb);
    nl_cb_put(cb);
    if (sent < 0) return Fail(Errc::IO, Cat("nl80211: send: ", nl_geterror(sent)));
    // A refusal by the kernel can make the receive call return a negative value as well. Only when
    // err is still 1 is this a real receive failure, such as the timeout; otherwise the next check
    // reports the kernel's own errno.
    if (got < 0 && call.err > 0) return Fail(Errc::IO, Cat("nl80211: receive: ", nl_geterror(got)));
    if (call.err < 0) return Fail(Errc::NotFound, Cat("nl80211: ", ::strerror(-call.err)));
    return Ok();
  }

 private:
  // Runs inside nl_recvmsgs, once for each answer. The span points into libnl's message, so a
  // handler must copy what it keeps. err is left alone here, since the end is told by a separate
  // message.
  static int valid(nl_msg* msg, void* arg) {
    auto* c = static_cast<Call*>(arg);
    auto* gh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
    int len = genlmsg_attrlen(gh, 0);
    if (len > 0) (*c->on)({reinterpret_cast<const std::uint8_t*>(genlmsg_attrdata(gh, 0)), std::size_t(len)});
    return NL_OK;
  }
  static int finish(nl_msg*, void* arg) {
    *static_cast<int*>(arg) = 0;
    return NL_STOP;
  }
  // Stores a negative value in every case: a zero or positive code becomes -EIO, so that the loop
  // in Ask ends and the outcome is not taken for success.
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
  // Answers that do not parse are skipped, so one malformed entry does not cost the rest of the
  // list.
  auto r = nl.Ask(NL80211_CMD_GET_SCAN, true, std::uint32_t(adapter), nullptr, [&](std::span<const std::uint8_t> attrs) {
    auto e = parseScanAnswer(attrs);
    if (!e) return;
    // The copy must come before the next line, which moves the entry's contents away.
    if (e->associated) h.associated = e->bss;
    h.aps.push_back(std::move(e->bss));
  });
  if (!r) return Fail(r.error());
  return h;
}

// Succeeds with all values 0 when the kernel answered but the answer could not be parsed; callers
// therefore treat 0 as unknown.
Result<StationInfo> station(std::uint64_t adapter, const MAC& mac) {
  Netlink nl;
  if (auto r = nl.Open(); !r) return Fail(r.error());
  StationInfo s;
  auto r = nl.Ask(NL80211_CMD_GET_STATION, false, std::uint32_t(adapter), &mac, [&](std::span<const std::uint8_t> attrs) {
    if (auto got = parseStationAnswer(attrs)) s = *got;
  });
  if (!r) return Fail(r.error());
  return s;
}

// Opening a client works on Linux, but both settings are refused, which makes wifiGameMode fail as
// a whole.
class NoModes final : public WLANClient {
 public:
  Result<void> SetBackgroundScan(bool) override { return Fail(Errc::Unsupported, "not supported"); }
  Result<void> SetMediaStreaming(bool) override { return Fail(Errc::Unsupported, "not supported"); }
};

class LinuxWLAN final : public WLAN {
 public:
  // The scan cache decides whether there is a connection and gives its name and address; that
  // address is then the key for the station query. A failed station query still leaves a valid
  // connection, with rates and phy 0.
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
    // Falls back to the scan's signal when the station gave none, or one so weak that its quality
    // is 0. A cached -75 dBm gives 50.
    if (c.signal == 0 && h->associated->rssi != 0) c.signal = signalQuality(h->associated->rssi);
    return c;
  }

  // Has no fallback to the scan's own signal: without a station reading the answer is 0, which the
  // interface defines as unknown.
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
