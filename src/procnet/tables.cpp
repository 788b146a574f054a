/*
 * Turns raw kernel answers into the rows and names the rest of the module works with, without
 * making a system call itself. DecodeDiag appends sock_diag records to a caller's vector, one
 * received buffer at a time; TCPRows and UDPRows then reduce those records to IPv4 rows. They ask
 * an owner callback to turn an inode into a process id, the same inode number that SocketInode
 * reads from a descriptor link. The remaining functions parse process text: the stat line, the
 * image link and the command line.
 */
#include "procnet/tables.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/strings.h"

namespace velmo::procnet {
namespace {

// Netlink framing and the sock_diag reply layout.
constexpr std::size_t kHdrLen = 16;    // struct nlmsghdr
constexpr std::size_t kDiagLen = 72;   // struct inet_diag_msg
constexpr std::uint16_t kMsgError = 2;  // NLMSG_ERROR
constexpr std::uint16_t kMsgDone = 3;   // NLMSG_DONE
constexpr std::uint16_t kSockDiagByFamily = 20;
constexpr std::uint16_t kAttrV6Only = 11;  // INET_DIAG_SKV6ONLY
constexpr std::uint8_t kAFInet = 2, kAFInet6 = 10;
constexpr std::uint8_t kKernelListen = 10;

std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Copies instead of casting, since the pointer need not be aligned for T. The value stays in host
// byte order; ports go through BE16.
template <class T>
T Host(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint16_t BE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Reads 4 bytes for IPv4 and 16 for any other family, so the caller checks the length first.
IPAddr AddrOf(std::uint8_t family, const std::uint8_t* p) {
  if (family == kAFInet) return IPAddr::V4Bytes(p);
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), p, 16);
  return IPAddr::V6(b);
}

// The IPv4 form of a socket address for the IPv4 tables; unset when the
// address is not one.
IPAddr V4Of(const IPAddr& a) {
  if (a.Is4()) return a;
  if (a.Is4In6()) return a.Unmap();
  return {};
}

}  // namespace

// Rows decoded before a failure stay in the vector, so Failed means its contents may be partial.
DumpStep DecodeDiag(std::span<const std::uint8_t> buf, std::vector<DiagRow>& rows) {
  std::size_t off = 0;
  while (off + kHdrLen <= buf.size()) {
    const std::uint8_t* h = buf.data() + off;
    auto len = Host<std::uint32_t>(h);
    auto type = Host<std::uint16_t>(h + 4);
    // Subtracting from the buffer size cannot wrap, because the loop condition keeps off within
    // it. The lower bound also guarantees progress: a length of 0 would otherwise loop forever.
    if (len < kHdrLen || len > buf.size() - off) return DumpStep::Failed;
    if (type == kMsgDone) return DumpStep::Done;
    if (type == kMsgError) return DumpStep::Failed;
    if (type == kSockDiagByFamily) {
      if (len < kHdrLen + kDiagLen) return DumpStep::Failed;
      const std::uint8_t* m = h + kHdrLen;
      DiagRow r;
      r.family = m[0];
      r.state = m[1];
      if (r.family == kAFInet || r.family == kAFInet6) {
        r.local = AddrPort(AddrOf(r.family, m + 8), BE16(m + 4));
        r.remote = AddrPort(AddrOf(r.family, m + 24), BE16(m + 6));
        r.inode = Host<std::uint32_t>(m + 68);
        // Attributes follow the fixed part.
        std::size_t a = kHdrLen + Align4(kDiagLen);
        // Starts at 16 + 72 = 88. An attribute's length includes its own 4-byte header, so a flag
        // byte needs at least 5. A malformed attribute ends the scan but the row is kept.
        while (a + 4 <= len) {
          auto alen = Host<std::uint16_t>(h + a);
          // The mask drops the two high flag bits, leaving the attribute number.
          auto atype = static_cast<std::uint16_t>(Host<std::uint16_t>(h + a + 2) & 0x3fff);
          if (alen < 4 || alen > len - a) break;
          if (atype == kAttrV6Only && alen >= 5) r.v6only = h[a + 4] != 0;
          a += Align4(alen);
        }
        rows.push_back(r);
      }
    }
    off += Align4(len);
  }
  // Leftover bytes too short for a header mean a truncated buffer; otherwise the dump continues in
  // the next one.
  return off < buf.size() ? DumpStep::Failed : DumpStep::More;
}

std::uint32_t StateOf(std::uint8_t k) {
  // Linux: 1 established, 2 syn-sent, 3 syn-recv, 4 fin-wait1, 5 fin-wait2,
  // 6 time-wait, 7 close, 8 close-wait, 9 last-ack, 10 listen, 11 closing,
  // 12 new-syn-recv (a request not yet a socket).
  static constexpr std::array<std::uint32_t, 13> kMap = {
      0, kEstablished, kSynSent, kSynReceived, kFinWait1, kFinWait2, kTimeWait,
      kClosed, kCloseWait, kLastAck, kListen, kClosing, kSynReceived};
  // A state beyond the table becomes 0.
  return k < kMap.size() ? kMap[k] : 0;
}

std::optional<std::uint32_t> SocketInode(std::string_view link) {
  constexpr std::string_view kPre = "socket:[";
  if (!link.starts_with(kPre) || !link.ends_with(']')) return std::nullopt;
  // For "socket:[12345]" this takes 14 - 8 - 1 = 5 digits. The prefix ends in '[', so a link
  // passing both checks has at least 9 characters and the length cannot wrap.
  auto v = ParseUint(link.substr(kPre.size(), link.size() - kPre.size() - 1), UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<Stat> ParseStat(std::string_view text) {
  auto open = text.find('(');
  // The last parenthesis is used because a name may contain some: "7 (a) b) S 1" gives the name
  // "a) b" and parent 1.
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto rest = Fields(text.substr(close + 1));
  if (rest.size() < 2) return std::nullopt;  // state, ppid, ...
  auto ppid = ParseUint(rest[1], UINT32_MAX);
  if (!ppid) return std::nullopt;
  std::uint64_t start = 0;
  if (rest.size() > 19)  // field 22 of the line; the first after ")" is field 3
    if (auto v = ParseUint(rest[19], UINT64_MAX)) start = *v;
  return Stat{std::string(text.substr(open + 1, close - open - 1)), static_cast<std::uint32_t>(*ppid), start};
}

std::string ImagePathOf(std::string_view link) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
  return std::string(link);
}

std::string_view BaseName(std::string_view path) {
  auto i = path.find_last_of("/\\");
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

std::string StartedName(std::string_view comm, std::string_view image, std::string_view cmdline) {
  constexpr std::size_t kCut = 15;
  // Linux cuts comm to 15 characters, so only a name of exactly that length may be incomplete.
  // "gnome-terminal-" with image "/usr/libexec/gnome-terminal-server" yields the full
  // "gnome-terminal-server"; without a longer match, comm stands.
  if (comm.size() != kCut) return std::string(comm);
  std::string_view arg0 = cmdline.substr(0, cmdline.find('\0'));
  for (std::string_view whole : {BaseName(image), BaseName(arg0)})
    if (whole.size() > kCut && whole.starts_with(comm)) return std::string(whole);
  return std::string(comm);
}

std::vector<std::string> ProcessNames(std::string_view comm, std::string_view image, std::string_view cmdline) {
  std::vector<std::string> out;
  auto add = [&](std::string_view n) {
    // Keeps the first occurrence, so the started name stays ahead of the image and argument names.
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.emplace_back(n);
  };
  add(StartedName(comm, image, cmdline));
  add(BaseName(image));
  add(BaseName(cmdline.substr(0, cmdline.find('\0'))));
  return out;
}

std::vector<TCPRow> TCPRows(const std::vector<DiagRow>& diag, const std::function<std::uint32_t(std::uint32_t)>& owner) {
  std::vector<TCPRow> out;
  out.reserve(diag.size());
  for (const DiagRow& d : diag) {
    if (d.state == kKernelListen) continue;
    IPAddr l = V4Of(d.local.Addr()), r = V4Of(d.remote.Addr());
    if (!l.IsValid() || !r.IsValid()) continue;
    // Inode 0 skips the callback and leaves the owner at 0, as for a time-wait socket.
    out.push_back(TCPRow{StateOf(d.state), AddrPort(l, d.local.Port()), AddrPort(r, d.remote.Port()),
                         d.inode ? owner(d.inode) : 0});
  }
  return out;
}

std::vector<UDPRow> UDPRows(const std::vector<DiagRow>& diag, const std::function<std::uint32_t(std::uint32_t)>& owner) {
  std::vector<UDPRow> out;
  out.reserve(diag.size());
  for (const DiagRow& d : diag) {
    IPAddr l = V4Of(d.local.Addr());
    if (!l.IsValid()) {
      // An IPv6 socket on the unspecified address also receives IPv4 datagrams unless it is
      // v6-only, so it stays listed under its IPv6 address.
      if (d.v6only || !d.local.Addr().Is6() || !d.local.Addr().IsUnspecified()) continue;
      l = d.local.Addr();
    }
    UDPRow row{AddrPort(l, d.local.Port()), d.inode ? owner(d.inode) : 0, {}};
    // An unconnected socket has remote port 0 and keeps the default Remote.
    if (IPAddr r = V4Of(d.remote.Addr()); r.IsValid() && d.remote.Port() != 0) row.Remote = AddrPort(r, d.remote.Port());
    out.push_back(row);
  }
  return out;
}

}  // namespace velmo::procnet
