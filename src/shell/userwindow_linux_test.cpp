// The program's side of a served user's window, against the test playing the
// window's process over a socket pair: each call and picture is answered once
// and checked as the page's are; what is not of the messages' form ends the
// connection, and the run, as a close does.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>

#include "base/base64.h"
#include "shell/link_linux.h"
#include "shell/window_linux.h"

namespace velmo::shell {
namespace {

struct Served {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::unique_ptr<Link> window;  // the test's end
  int end = -1;                  // the same, for bytes of any making
  std::future<Result<void>> run;
  int shutdowns = 0;

  Served() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    window = std::make_unique<Link>(sv[0]);
    end = sv[0];
    const pid_t child = ::fork();  // stands for the window's process, reaped at the end
    if (child == 0) ::_exit(0);
    Options o;
    o.log = Logger(sink, Level::Debug);
    o.operations = {{"Echo", [](std::string_view args) -> std::expected<std::string, std::string> { return std::string(args); }}};
    o.icons = [](const Request& r) { return Response{200, "image/png", "picture " + r.path}; };
    o.onShutdown = [this] { ++shutdowns; };
    run = std::async(std::launch::async, [o = std::move(o), s = Started{.pid = child, .fd = sv[1]}]() mutable {
      return ServeWindow(std::move(o), s);
    });
    auto hello = window->Receive();
    EXPECT_TRUE(hello && hello->t == "window");
    if (hello) {
      EXPECT_EQ(hello->list, std::vector<std::string>{"Echo"});
    }
  }
  bool Logged(std::string_view s) const {
    for (const auto& l : sink->Lines())
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  Result<void> End() {
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return Fail(Errc::Timeout, "still serving");
    return run.get();
  }
};

Msg Call(std::int64_t id, std::string name, std::string args) {
  return Msg{.t = "call", .str = {{"name", std::move(name)}, {"args", std::move(args)}}, .num = {{"id", id}}};
}

TEST(UserWindow, EachCallAndPictureIsAnsweredOnceAsThePagesAre) {
  Served s;
  ASSERT_TRUE(s.window->Send(Call(1, "Echo", "[1,\"a\"]")));
  ASSERT_TRUE(s.window->Send(Call(2, "Nope", "[]")));
  ASSERT_TRUE(s.window->Send(Call(3, "Echo", "not json")));
  ASSERT_TRUE(s.window->Send(Msg{.t = "picture", .str = {{"path", "/icons/arena"}}, .num = {{"id", 4}}}));
  // Only pictures come this way: the page's files, or anything else, not.
  ASSERT_TRUE(s.window->Send(Msg{.t = "picture", .str = {{"path", "/index.html"}}, .num = {{"id", 5}}}));
  std::map<std::int64_t, Msg> got;
  while (got.size() < 5) {
    auto m = s.window->Receive();
    ASSERT_TRUE(m) << m.error().Text();
    auto id = m->Num("id");
    ASSERT_TRUE(id);
    EXPECT_FALSE(got.contains(*id)) << "answered twice: " << *id;
    got[*id] = *m;
  }
  EXPECT_EQ(got[1].t, "reply");
  EXPECT_EQ(got[1].num["ok"], 1);
  EXPECT_EQ(got[1].str["text"], "[1,\"a\"]");
  for (int id : {2, 3}) {
    EXPECT_EQ(got[id].num["ok"], 0) << id;
    EXPECT_TRUE(got[id].str["text"].starts_with("error|")) << got[id].str["text"];
  }
  EXPECT_EQ(got[4].num["status"], 200);
  auto body = Base64Decode(got[4].str["body"]);
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(body->begin(), body->end()), "picture /icons/arena");
  EXPECT_EQ(got[5].num["status"], 404);
  // The window's own log lines reach the program's log.
  ASSERT_TRUE(s.window->Send(Msg{.t = "log", .str = {{"msg", "page shown"}}, .num = {{"level", 0}}, .pairs = {{"what", "gate"}}}));
  ASSERT_TRUE(s.window->Send(Msg{.t = "closed"}));
  EXPECT_TRUE(s.End());
  EXPECT_EQ(s.shutdowns, 1);
  EXPECT_TRUE(s.Logged("msg=\"page shown\" what=gate"));
  EXPECT_TRUE(s.Logged("msg=call name=Echo ok=true"));
}

TEST(UserWindow, WhatIsNotOfTheFormEndsTheConnectionAndTheRunAsACloseDoes) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"past the bound", std::string("\x7f\xff\xff\xff", 4)},
      {"not JSON", Frame("{\"t\":")},
      {"an unknown kind", Frame(Encode(Msg{.t = "exec"}))},
      {"a call without its id", Frame(Encode(Msg{.t = "call", .str = {{"name", "Echo"}, {"args", "[]"}}}))},
      {"a log line the window has not",
       Frame(Encode(Msg{.t = "log", .str = {{"msg", "signed in"}}, .num = {{"level", 0}}}))},
      {"a log value too long",
       Frame(Encode(Msg{.t = "log", .str = {{"msg", "page shown"}}, .num = {{"level", 0}}, .pairs = {{"what", std::string(5000, 'x')}}}))},
      {"a log name of another form",
       Frame(Encode(Msg{.t = "log", .str = {{"msg", "page shown"}}, .num = {{"level", 0}}, .pairs = {{"what level=ERROR", "x"}}}))},
      {"cut short", Frame(Encode(Msg{.t = "closed"})).substr(0, 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Served s;
    ASSERT_TRUE(s.window->Send(Msg{.t = "log", .str = {{"msg", "first paint"}}, .num = {{"level", 0}}}));
    ASSERT_EQ(::send(s.end, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    ::shutdown(s.end, SHUT_WR);
    auto r = s.End();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), Errc::Closed);
    EXPECT_EQ(s.shutdowns, 1);
    EXPECT_TRUE(s.Logged("msg=\"window connection ended\""));
    EXPECT_TRUE(s.Logged("msg=\"first paint\""));
    // The connection is over for the window too.
    while (s.window->Receive()) {
    }
  }
}

}  // namespace
}  // namespace velmo::shell
