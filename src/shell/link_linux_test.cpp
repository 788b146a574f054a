/*
 * Drives a Link from the raw end of a Unix socket pair, through whole frames, broken ones and a
 * shutdown. The raw end stops writing before Receive runs, so missing bytes meet an end of stream
 * instead of blocking the test.
 */
#include "shell/link_linux.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace velmo::shell {
namespace {

// The link's end over a socket pair, the other end raw bytes of the test's.
struct Pair {
  int raw = -1;
  std::unique_ptr<Link> link;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    raw = sv[0];
    // The Link closes sv[1] itself; the Pair closes only raw.
    link = std::make_unique<Link>(sv[1]);
  }
  ~Pair() { ::close(raw); }
  void Write(const std::string& bytes) { ASSERT_EQ(::write(raw, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
};

TEST(Link, EachMessageWholeThenTheEnd) {
  Pair p;
  // Both frames go in one write, so the first Receive must stop at its own frame's end.
  p.Write(Frame(Encode(Msg{.t = "show"})) + Frame(Encode(Msg{.t = "quit"})));
  ::shutdown(p.raw, SHUT_WR);
  for (const char* t : {"show", "quit"}) {
    auto m = p.link->Receive();
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->t, t);
  }
  auto end = p.link->Receive();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Code(), Errc::Closed);
}

TEST(Link, AMessagePastTheBoundOrCutShortEndsIt) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"past the bound", std::string("\xff\xff\xff\xf0", 4) + "{}"},
      {"body cut short", Frame("{\"t\":\"show\"}").substr(0, 9)},
      {"header cut short", std::string("\0\0", 2)},
      {"not a message", Frame("{\"t\":7}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    p.Write(c.bytes);
    ::shutdown(p.raw, SHUT_WR);
    auto m = p.link->Receive();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Code(), Errc::Invalid) << m.error().Text();
  }
}

TEST(Link, ShutdownEndsAWaitingReceiveAndLaterSends) {
  Pair p;
  std::thread t([&] {
    auto m = p.link->Receive();
    EXPECT_FALSE(m);
  });
  // This may run before or after the thread reaches recv; a socket already shut down ends the read
  // too, so the test needs no wait.
  p.link->Shutdown();
  t.join();
  EXPECT_FALSE(p.link->Send(Msg{.t = "show"}));
}

}  // namespace
}  // namespace velmo::shell
