/*
 * Talks to the Linux kernel's routing socket: builds requests in a byte buffer, sends them and
 * decodes the answers. A caller fills an NlRequest with the family header and then attributes, and
 * hands it to Ack or Dump, which set their flag, take the next sequence number, send, and collect
 * answers through Receive. Send calls Finish, so the total length and sequence number are written
 * last. Receive passes on only messages bearing the request's sequence number and the socket's
 * port, so a late answer to a request that timed out is dropped.
 */
#include "netcfg/netlink_linux.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/context.h"
#include "base/fdwait.h"
#include "base/strings.h"

namespace velmo::netcfg {
namespace {

// Rounds up to the 4-byte boundary that netlink messages and attributes start on: 5 gives 8, 8
// stays 8.
constexpr std::size_t Align(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The kernel's extended-ack text in the attributes from offset on, if any.
std::string ExtAck(const NlMessage& m, std::size_t offset) {
  std::string text;
  // An offset past the data would make the subtraction below wrap to a huge length.
  if (!(m.flags & NLM_F_ACK_TLVS) || offset >= m.data.size()) return text;
  ForEachAttr(m.data.data() + offset, m.data.size() - offset,
              [&](std::uint16_t type, const std::uint8_t* p, std::size_t n) {
                if (type == NLMSGERR_ATTR_MSG) text = AttrString(p, n);
              });
  return text;
}

// The errno of an NLMSG_ERROR or NLMSG_DONE message (0 for success) and the
// kernel's text with it.
std::pair<int, std::string> ErrorOf(const NlMessage& m) {
  int err = 0;
  if (m.data.size() >= sizeof err) std::memcpy(&err, m.data.data(), sizeof err);
  std::size_t offset = sizeof err;
  if (m.type == NLMSG_ERROR) {
    nlmsgerr e = m.Header<nlmsgerr>();
    offset = sizeof e;
    // Unless the answer is capped, the rest of the request is echoed before the attributes.
    // nlmsgerr already holds the request's 16-byte header, so only what follows it is added: a
    // 52-byte request gives 20 + (52 - 16) = 56.
    if (!(m.flags & NLM_F_CAPPED) && e.msg.nlmsg_len > sizeof(nlmsghdr)) offset += e.msg.nlmsg_len - sizeof(nlmsghdr);
  }
  // The kernel sends errno values negated: -17 comes out as 17, EEXIST.
  return {err < 0 ? -err : err, ExtAck(m, Align(offset))};
}

}  // namespace

NlRequest::NlRequest(std::uint16_t type, std::uint16_t flags) {
  nlmsghdr h{};
  h.nlmsg_type = type;
  h.nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST);
  // Made from the header at once: GCC 12 at -O3 reads an insert into the
  // empty buffer as a write past the block it allocates.
  const auto* p = reinterpret_cast<const std::uint8_t*>(&h);
  buf_.assign(p, p + sizeof h);
}

void NlRequest::Append(const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  buf_.insert(buf_.end(), p, p + len);
  buf_.resize(Align(buf_.size()), 0);
}

// nla_len counts the 4-byte header and the payload but not the padding: a 5-byte payload stores 9
// while the buffer grows by 12. The field has 16 bits, so len must not exceed 65531.
void NlRequest::Attr(std::uint16_t type, const void* data, std::size_t len) {
  nlattr a{};
  a.nla_len = static_cast<std::uint16_t>(sizeof a + len);
  a.nla_type = type;
  const auto* p = reinterpret_cast<const std::uint8_t*>(&a);
  buf_.insert(buf_.end(), p, p + sizeof a);
  if (len) Append(data, len);
}

// Returns an offset and not a pointer, since later appends may move the buffer.
std::size_t NlRequest::Begin(std::uint16_t type) {
  std::size_t at = buf_.size();
  Attr(static_cast<std::uint16_t>(type | NLA_F_NESTED), nullptr, 0);
  return at;
}

// Overwrites nla_len, the attribute's first field, with all that was appended since Begin, header
// included. Begin at 28 followed by one AttrU32 leaves the buffer at 40, so 12 is stored.
void NlRequest::End(std::size_t at) {
  auto len = static_cast<std::uint16_t>(buf_.size() - at);
  std::memcpy(buf_.data() + at, &len, sizeof len);
}

void NlRequest::AddFlags(std::uint16_t flags) {
  nlmsghdr h;
  std::memcpy(&h, buf_.data(), sizeof h);
  h.nlmsg_flags = static_cast<std::uint16_t>(h.nlmsg_flags | flags);
  std::memcpy(buf_.data(), &h, sizeof h);
}

// Can be called again on the same request, as Dump's repeats do: only the length and sequence
// number are rewritten. The reference is to the request's own buffer, so the request must outlive
// its use.
std::vector<std::uint8_t>& NlRequest::Finish(std::uint32_t seq) {
  nlmsghdr h;
  std::memcpy(&h, buf_.data(), sizeof h);
  h.nlmsg_len = static_cast<std::uint32_t>(buf_.size());
  h.nlmsg_seq = seq;
  std::memcpy(buf_.data(), &h, sizeof h);
  return buf_;
}

void ForEachAttr(const std::uint8_t* p, std::size_t n,
                 const std::function<void(std::uint16_t, const std::uint8_t*, std::size_t)>& fn) {
  while (n >= sizeof(nlattr)) {
    nlattr a;
    std::memcpy(&a, p, sizeof a);
    // A length of 0 would keep the loop from advancing, and one past n would read outside the
    // buffer. Either ends the walk; attributes before it have already been handed to fn.
    if (a.nla_len < sizeof a || a.nla_len > n) return;
    fn(static_cast<std::uint16_t>(a.nla_type & NLA_TYPE_MASK), p + sizeof a, a.nla_len - sizeof a);
    // The last attribute may lack its padding: with 5 bytes left and nla_len 5, a step of 8 would
    // wrap n.
    std::size_t step = std::min(Align(a.nla_len), n);
    p += step;
    n -= step;
  }
}

void ForEachAttr(const NlMessage& m, std::size_t header_len,
                 const std::function<void(std::uint16_t, const std::uint8_t*, std::size_t)>& fn) {
  std::size_t off = Align(header_len);
  if (off < m.data.size()) ForEachAttr(m.data.data() + off, m.data.size() - off, fn);
}

// A payload under four bytes reads as 0, which callers can't tell from a real 0.
std::uint32_t AttrU32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t v = 0;
  if (n >= sizeof v) std::memcpy(&v, p, sizeof v);
  return v;
}

std::string AttrString(const std::uint8_t* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  // The payload may include its terminating zero; without one it is taken whole.
  if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
  return s;
}

Error ErrnoError(int err, std::string_view detail) {
  Errc code = Errc::IO;
  switch (err) {
    case EEXIST: code = Errc::Exists; break;
    case ESRCH:
    case ENOENT:
    case ENODEV: code = Errc::NotFound; break;
    case EPERM:
    case EACCES: code = Errc::Permission; break;
    case EINVAL: code = Errc::Invalid; break;
    default: break;
  }
  std::string text = std::strerror(err);
  if (!detail.empty()) text = Cat(text, " (", detail, ")");
  return Error(code, text);
}

Result<std::unique_ptr<Netlink>> Netlink::Open(Duration timeout) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Fail("netlink socket", ErrnoError(errno));
  int one = 1;
  // Error answers carry the kernel's text and not a copy of the request.
  (void)::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
  (void)::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  // Binding with nl_pid 0 lets the kernel choose the port; getsockname reads it back for Receive
  // to match answers against.
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    // Taken before close, which may change errno.
    Error e = ErrnoError(errno);
    ::close(fd);
    return Fail("netlink bind", e);
  }
  return std::unique_ptr<Netlink>(new Netlink(fd, sa.nl_pid, timeout));
}

Netlink::~Netlink() { ::close(fd_); }

Result<void> Netlink::Send(NlRequest& req, std::uint32_t seq) {
  auto& buf = req.Finish(seq);
  // A zero nl_pid addresses the kernel. The socket is non-blocking, so a send that would have to
  // wait fails here; only an interrupted one is repeated.
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t n = ::sendto(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n >= 0) return Ok();
    if (errno == EINTR) continue;
    return Fail("netlink send", ErrnoError(errno));
  }
}

// Ends when on_message returns true or an error, when the wait fails, as at the deadline, or when
// recv fails. Messages after the deciding one in the same datagram are discarded with buf.
Result<void> Netlink::Receive(std::uint32_t seq, MonoTime deadline,
                              const std::function<Result<bool>(const NlMessage&)>& on_message) {
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), deadline);
  std::vector<std::uint8_t> buf;
  for (;;) {
    auto w = WaitFd(*ctx, fd_, POLLIN);
    if (!w) {
      cancel();
      return Fail("netlink", w.error());
    }
    // MSG_PEEK leaves the datagram queued and MSG_TRUNC reports its full length, so buf can be
    // sized first. A read into too small a buffer would lose the rest of the datagram.
    ssize_t size = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (size < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      cancel();
      return Fail("netlink receive", ErrnoError(errno));
    }
    buf.resize(std::max<std::size_t>(static_cast<std::size_t>(size), sizeof(nlmsghdr)));
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      cancel();
      return Fail("netlink receive", ErrnoError(errno));
    }
    auto left = static_cast<std::size_t>(n);
    const std::uint8_t* p = buf.data();
    while (left >= sizeof(nlmsghdr)) {
      nlmsghdr h;
      std::memcpy(&h, p, sizeof h);
      if (h.nlmsg_len < sizeof h || h.nlmsg_len > left) break;
      if (h.nlmsg_seq == seq && h.nlmsg_pid == port_) {
        NlMessage m;
        m.type = h.nlmsg_type;
        m.flags = h.nlmsg_flags;
        m.data.assign(p + sizeof h, p + h.nlmsg_len);
        auto done = on_message(m);
        if (!done || *done) {
          cancel();
          if (!done) return Fail(done.error());
          return Ok();
        }
      }
      std::size_t step = std::min(Align(h.nlmsg_len), left);
      p += step;
      left -= step;
    }
  }
}

Result<void> Netlink::Ack(NlRequest& req) {
  std::uint32_t seq = ++seq_;
  req.AddFlags(NLM_F_ACK);
  if (auto r = Send(req, seq); !r) return r;
  return Receive(seq, std::chrono::steady_clock::now() + timeout_, [](const NlMessage& m) -> Result<bool> {
    // Success and failure both arrive as NLMSG_ERROR; errno 0 is the acknowledgement.
    if (m.type != NLMSG_ERROR) return false;
    auto [err, text] = ErrorOf(m);
    if (err) return Fail(ErrnoError(err, text));
    return true;
  });
}

Result<std::vector<NlMessage>> Netlink::Dump(NlRequest& req) {
  req.AddFlags(NLM_F_DUMP);
  // Set once, so repeated dumps share one timeout.
  MonoTime deadline = std::chrono::steady_clock::now() + timeout_;
  for (int attempt = 0;; ++attempt) {
    // A fresh number for each attempt keeps leftovers of an interrupted dump out of the next one's
    // list.
    std::uint32_t seq = ++seq_;
    if (auto r = Send(req, seq); !r) return Fail(r.error());
    std::vector<NlMessage> out;
    bool interrupted = false;
    auto r = Receive(seq, deadline, [&](const NlMessage& m) -> Result<bool> {
      // Checked before the type, since the closing message can carry the flag too.
      if (m.flags & NLM_F_DUMP_INTR) interrupted = true;
      if (m.type == NLMSG_DONE || m.type == NLMSG_ERROR) {
        auto [err, text] = ErrorOf(m);
        if (err) return Fail(ErrnoError(err, text));
        return true;
      }
      out.push_back(m);
      return false;
    });
    if (!r) return Fail(r.error());
    if (!interrupted) return out;
    // Attempts count from 0, so the fourth interrupted dump is the last.
    if (attempt == 3) return Fail(Errc::Unavailable, "netlink: the table kept changing during the dump");
  }
}

}  // namespace velmo::netcfg
