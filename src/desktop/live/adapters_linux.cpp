// The adapters on Linux: links, IPv4 addresses and default routes of the
// main table over rtnetlink, wireless and mobile links told apart by their
// sysfs entries, and the byte counters from the link's 64-bit statistics.
// The adapter's id is its interface index.
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <filesystem>

#include "desktop/live/adapters.h"
#include "netcfg/netlink_linux.h"
#include "netcfg/system.h"

namespace velmo::desktop {
namespace {

constexpr Duration kTimeout = std::chrono::seconds(3);

// The kind of an Ethernet-framed link from sysfs: 802.11 when it has a
// wireless entry or a phy, mobile broadband when its device type says so.
std::uint32_t RefineType(std::uint32_t type, const std::string& name) {
  if (type != netcfg::kIfTypeEthernet || name.empty() || name.find('/') != std::string::npos) return type;
  const std::filesystem::path dir = std::filesystem::path("/sys/class/net") / name;
  std::error_code ec;
  if (std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec)) return kIfWiFi;
  std::ifstream ev(dir / "uevent");
  std::string line;
  while (std::getline(ev, line))
    if (line == "DEVTYPE=wwan") return kIfMobile;
  return type;
}

class LinuxAdapters final : public NetAdapters {
 public:
  LinuxAdapters(std::shared_ptr<netcfg::System> sys, std::unique_ptr<netcfg::Netlink> nl)
      : sys_(std::move(sys)), nl_(std::move(nl)) {}

  Result<std::vector<HomeAdapter>> List() override {
    if (!sys_) return Fail(Errc::Unavailable, "adapters: no rtnetlink");
    auto links = sys_->Links();
    if (!links) return Fail("adapters", links.error());
    auto addrs = sys_->Addresses();
    if (!addrs) return Fail("adapters", addrs.error());
    auto routes = sys_->Routes();
    if (!routes) return Fail("adapters", routes.error());
    std::vector<HomeAdapter> out;
    for (const netcfg::Link& l : *links) {
      HomeAdapter a;
      a.luid = l.luid;
      a.type = RefineType(l.type, l.name);
      for (const netcfg::Address& ad : *addrs)
        if (ad.luid == l.luid) a.unicast.push_back(ad.prefix.Addr());
      for (const netcfg::Route& r : *routes)
        if (r.luid == l.luid && r.dst.Bits() == 0 && r.next_hop.IsValid()) a.gateways.push_back(r.next_hop);
      out.push_back(std::move(a));
    }
    return out;
  }

  std::optional<AdapterCounters> Bytes(std::uint64_t luid) override {
    if (luid == 0 || luid > 0x7fffffff || !nl_) return std::nullopt;
    std::lock_guard lk(mu_);
    netcfg::NlRequest req(RTM_GETLINK, 0);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    req.Header(ifi);
    auto msgs = nl_->Dump(req);
    if (!msgs) return std::nullopt;
    for (const netcfg::NlMessage& m : *msgs) {
      if (m.type != RTM_NEWLINK) continue;
      auto h = m.Header<ifinfomsg>();
      if (static_cast<std::uint64_t>(h.ifi_index) != luid) continue;
      std::optional<AdapterCounters> c;
      netcfg::ForEachAttr(m, sizeof h, [&](std::uint16_t type, const std::uint8_t* p, std::size_t n) {
        if (type != IFLA_STATS64 || n < sizeof(rtnl_link_stats64)) return;
        rtnl_link_stats64 s{};
        std::memcpy(&s, p, sizeof s);
        c = AdapterCounters{s.rx_bytes, s.tx_bytes};
      });
      return c;
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<netcfg::System> sys_;
  std::mutex mu_;
  std::unique_ptr<netcfg::Netlink> nl_;
};

}  // namespace

std::unique_ptr<NetAdapters> NewNetAdapters() {
  auto sys = netcfg::NewSystem({.timeout = kTimeout});
  auto nl = netcfg::Netlink::Open(kTimeout);
  return std::make_unique<LinuxAdapters>(sys ? *sys : nullptr, nl ? std::move(*nl) : nullptr);
}

}  // namespace velmo::desktop
