#include "antiloss/format.h"

#include "base/strings.h"

namespace velmo::antiloss {

namespace {

std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint64_t Load64(const std::uint8_t* p) { return std::uint64_t{Load32(p)} | std::uint64_t{Load32(p + 4)} << 32; }

}  // namespace

Format::Format()
    : handshakes_{{{awg::kInitiationSize, 0, {1, 1}},
                   {awg::kResponseSize, 0, {2, 2}},
                   {awg::kCookieReplySize, 0, {3, 3}}}} {}

Result<Format> Format::From(const awg::Params& p) {
  const std::int64_t junk[4] = {p.S1, p.S2, p.S3, p.S4};
  for (int i = 0; i < 4; ++i)
    if (junk[i] < 0) return Fail(Errc::Invalid, Cat("antiloss: s", i + 1, " must not be negative"));
  Format f;
  f.junk_ = static_cast<std::size_t>(p.S4);
  const std::int64_t sizes[3] = {awg::kInitiationSize, awg::kResponseSize, awg::kCookieReplySize};
  for (int i = 0; i < 3; ++i) {
    f.handshakes_[i].junk = static_cast<std::size_t>(junk[i]);
    f.handshakes_[i].size = static_cast<std::size_t>(junk[i] + sizes[i]);
  }
  if (!p.H4.empty()) {
    auto hs = p.headers();
    for (int i = 0; i < 4; ++i) {
      auto r = awg::ParseHeader(hs[i]);
      if (!r) return Fail(r.error());
      if (i < 3)
        f.handshakes_[i].type = *r;
      else
        f.transport_ = *r;
    }
  }
  return f;
}

bool Format::IsTransport(std::span<const std::uint8_t> d) const {
  return d.size() >= junk_ && d.size() - junk_ >= kKeepaliveSize && transport_.Contains(Load32(d.data() + junk_));
}

Kind Format::Classify(std::span<const std::uint8_t> d) const {
  static constexpr Kind kinds[3] = {Kind::Initiation, Kind::Response, Kind::CookieReply};
  for (int i = 0; i < 3; ++i) {
    const Handshake& h = handshakes_[i];
    if (d.size() == h.size && h.type.Contains(Load32(d.data() + h.junk))) return kinds[i];
  }
  return IsTransport(d) ? Kind::Transport : Kind::Other;
}

bool Format::Copyable(std::span<const std::uint8_t> d, std::size_t max_size) const {
  if (d.size() < junk_) return false;
  std::size_t body = d.size() - junk_;
  return body > kKeepaliveSize && body <= max_size && Classify(d) == Kind::Transport;
}

PacketKey Format::KeyOf(std::span<const std::uint8_t> d) const {
  return {Load32(d.data() + junk_ + 4), Load64(d.data() + junk_ + 8)};
}

}  // namespace velmo::antiloss
