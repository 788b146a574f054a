// One end of the socket between the program and its window's process: framed
// messages (shell/wire.h), sent whole from any thread, received by one.
#pragma once

#include <mutex>

#include "base/error.h"
#include "shell/wire.h"

namespace velmo::shell {

class Link {
 public:
  explicit Link(int fd) : fd_(fd) {}
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Sends m whole; false when the link is down or m is past the bound.
  bool Send(const Msg& m);
  // The next message. Errc::Closed when the other end has gone (also after
  // Shutdown); Errc::Invalid for a message past the bound, cut short or not
  // of the messages' form.
  Result<Msg> Receive();
  // Ends both ways at once: a Receive or Send under way returns.
  void Shutdown();

 private:
  int fd_;
  std::mutex send_;
};

}  // namespace velmo::shell
