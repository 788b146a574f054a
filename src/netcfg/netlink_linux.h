// A small rtnetlink client: requests built from a fixed header and
// attributes, acknowledged requests and dumps, each bounded by a deadline.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace velmo::netcfg {

// One netlink message being built: the netlink header, the family header T
// and attributes.
class NlRequest {
 public:
  NlRequest(std::uint16_t type, std::uint16_t flags);

  template <class T>
  void Header(const T& h) {
    Append(&h, sizeof h);
  }
  void Attr(std::uint16_t type, const void* data, std::size_t len);
  void AttrU32(std::uint16_t type, std::uint32_t v) { Attr(type, &v, sizeof v); }
  // Opens a nested attribute; End closes it.
  std::size_t Begin(std::uint16_t type);
  void End(std::size_t at);

  void AddFlags(std::uint16_t flags);
  // The finished message with this sequence number and port.
  std::vector<std::uint8_t>& Finish(std::uint32_t seq);

 private:
  void Append(const void* data, std::size_t len);
  std::vector<std::uint8_t> buf_;
};

// One received message: its type and flags and the bytes after the header.
struct NlMessage {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::vector<std::uint8_t> data;

  // The family header at the start, zero-filled when the message is short.
  template <class T>
  T Header() const {
    T h{};
    std::memcpy(&h, data.data(), std::min(sizeof h, data.size()));
    return h;
  }
};

// Calls fn(type, bytes, len) for each attribute in [p, p+n); the nesting
// and byte-order flags are cleared from the type.
void ForEachAttr(const std::uint8_t* p, std::size_t n,
                 const std::function<void(std::uint16_t, const std::uint8_t*, std::size_t)>& fn);
// The attributes after the family header of a message.
void ForEachAttr(const NlMessage& m, std::size_t header_len,
                 const std::function<void(std::uint16_t, const std::uint8_t*, std::size_t)>& fn);
std::uint32_t AttrU32(const std::uint8_t* p, std::size_t n);
std::string AttrString(const std::uint8_t* p, std::size_t n);

// A NETLINK_ROUTE socket of the network namespace it was opened in. Not
// safe for concurrent use.
class Netlink {
 public:
  static Result<std::unique_ptr<Netlink>> Open(Duration timeout);
  ~Netlink();
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // Sends the request with NLM_F_ACK and waits for the kernel's answer.
  // Errno values become kinds: EEXIST Exists; ESRCH, ENOENT and ENODEV
  // NotFound; EPERM and EACCES Permission; EINVAL Invalid; others IO.
  Result<void> Ack(NlRequest& req);
  // Sends the request with NLM_F_DUMP and gathers every answer up to the
  // end of the dump. An interrupted dump is asked again (a few times).
  Result<std::vector<NlMessage>> Dump(NlRequest& req);

 private:
  Netlink(int fd, std::uint32_t port, Duration timeout) : fd_(fd), port_(port), timeout_(timeout) {}
  Result<void> Send(NlRequest& req, std::uint32_t seq);
  // Reads the answers to seq until done returns true for one of them.
  Result<void> Receive(std::uint32_t seq, MonoTime deadline,
                       const std::function<Result<bool>(const NlMessage&)>& on_message);

  int fd_;
  std::uint32_t port_;
  Duration timeout_;
  std::uint32_t seq_ = 0;
};

// The errno of a netlink error as an Error of the matching kind.
Error ErrnoError(int err, std::string_view detail = {});

}  // namespace velmo::netcfg
