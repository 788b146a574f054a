// DNS messages as RFC 1035 lays them out: only what an A query and its reply
// need.
#include <cstdint>
#include <string>

#include "apiclient/dns.h"
#include "base/strings.h"

namespace velmo::apiclient {
namespace {

// Used on both sides: BuildQueryA asks for this type and class, and ParseReplyA passes over
// records of another type or class.
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kClassIN = 1;

// High byte first, the network's order: 0x0100 goes out as 01 00.
void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// Keeps pos_ at or below b_.size(), so the unsigned b_.size() - pos_ in the checks can't wrap
// round.
class Cursor {
 public:
  explicit Cursor(std::string_view b) : b_(b) {}
  bool Get16(std::uint16_t& v) {
    if (b_.size() - pos_ < 2) return false;
    v = static_cast<std::uint16_t>(Byte(pos_) << 8 | Byte(pos_ + 1));
    pos_ += 2;
    return true;
  }
  bool Skip(std::size_t n) {
    if (b_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  // Steps over a name: labels up to a zero length or a compression pointer.
  bool SkipName() {
    // A name of 255 bytes holds at most 127 labels and its zero byte, so 128 rounds are enough.
    for (int labels = 0; labels < 128; ++labels) {
      if (pos_ >= b_.size()) return false;
      std::uint8_t len = Byte(pos_);
      // A pointer is two bytes and ends the name here; it isn't followed, so no loop of pointers
      // can arise.
      if ((len & 0xc0) == 0xc0) return Skip(2);
      if (len & 0xc0) return false;
      ++pos_;
      if (len == 0) return true;
      if (!Skip(len)) return false;
    }
    return false;
  }
  // Checks nothing: n must not exceed Left(), or pos_ passes the end and later checks wrap.
  // ParseReplyA compares Left() with the length first.
  std::string_view Take(std::size_t n) {
    auto s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::size_t Left() const { return b_.size() - pos_; }

 private:
  std::uint8_t Byte(std::size_t i) const { return static_cast<std::uint8_t>(b_[i]); }
  std::string_view b_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<std::string> BuildQueryA(std::uint16_t id, std::string_view host) {
  // "example.com." and "example.com" give the same query; a lone "." becomes empty and is refused.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return Fail(Errc::Invalid, "dns query: empty name");
  std::string out;
  Put16(out, id);
  Put16(out, 0x0100);  // a standard query, recursion desired
  Put16(out, 1);       // one question
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  std::size_t name_len = 0;
  // Each label goes out behind its length: "a.bc" becomes 1 a 2 b c 0. The cap of 63 keeps the
  // length's top two bits clear, which would otherwise mark a pointer.
  for (auto label : Split(host, '.')) {
    if (label.empty() || label.size() > 63) return Fail(Errc::Invalid, Cat("dns query: bad name ", Quote(host)));
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    name_len += label.size() + 1;
  }
  out.push_back('\0');
  // The 1 is the closing zero byte: for "a.bc" name_len is 5 and the name takes 6 bytes.
  if (name_len + 1 > 255) return Fail(Errc::Invalid, Cat("dns query: name too long ", Quote(host)));
  Put16(out, kTypeA);
  Put16(out, kClassIN);
  return out;
}

Result<std::vector<IPAddr>> ParseReplyA(std::string_view reply, std::uint16_t id) {
  Cursor c(reply);
  std::uint16_t rid, flags, qd, an, ns, ar;
  // ns and ar are read only to get past the 12-byte header; the records they count are left
  // unread.
  if (!c.Get16(rid) || !c.Get16(flags) || !c.Get16(qd) || !c.Get16(an) || !c.Get16(ns) || !c.Get16(ar))
    return Fail(Errc::Protocol, "dns reply: too short");
  if (rid != id || !(flags & 0x8000)) return Fail(Errc::Protocol, "dns reply: not an answer to our query");
  int rcode = flags & 0x0f;
  if (rcode == 3) return Fail(Errc::NotFound, "no such host");
  if (rcode != 0) return Fail(Errc::Unavailable, Cat("dns reply: server failure (rcode ", rcode, ")"));
  for (int i = 0; i < qd; ++i)
    if (!c.SkipName() || !c.Skip(4)) return Fail(Errc::Protocol, "dns reply: malformed question");
  std::vector<IPAddr> out;
  for (int i = 0; i < an; ++i) {
    std::uint16_t type, cls, len;
    // The order follows the record's layout: name, type, class, four bytes of TTL, data length.
    // Left() is compared last, once len is known.
    if (!c.SkipName() || !c.Get16(type) || !c.Get16(cls) || !c.Skip(4) || !c.Get16(len) || c.Left() < len)
      return Fail(Errc::Protocol, "dns reply: malformed answer");
    auto data = c.Take(len);
    // Records such as a CNAME ahead of the address are passed over. V4Bytes gets a bare pointer,
    // so the length must be checked here.
    if (type == kTypeA && cls == kClassIN && len == 4)
      out.push_back(IPAddr::V4Bytes(reinterpret_cast<const std::uint8_t*>(data.data())));
  }
  if (out.empty()) return Fail(Errc::NotFound, "no such host");
  return out;
}

}  // namespace velmo::apiclient
