/*
 * Tests of the base pieces: errors, string helpers, base64, network addresses, contexts, the fake
 * clock and the log. The parsing tests mostly run tables of inputs with the expected result,
 * refused inputs among them. The tests with threads wait for a flag or a count of sleepers before
 * they act, so their outcome does not hang on how the threads are scheduled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/strings.h"

namespace velmo {
namespace {

// Stands for data of a caller's own type carried by an error and found again by that type.
struct Payload {
  int status;
};

TEST(Error, ChainTextKindAndPayload) {
  Error leaf = Error::WithPayload(Errc::Unknown, "http_502: ", Payload{502});
  // A wrap with a code sets the code of the whole chain, over the leaf's Unknown; the next wrap
  // gives none, so Timeout shows through it.
  Error mid = Error::Wrap(Errc::Timeout, "connect", leaf);
  Error top = Error::Wrap("session start", mid);
  EXPECT_EQ(top.Text(), "session start: connect: http_502: ");
  EXPECT_EQ(top.Code(), Errc::Timeout);
  EXPECT_TRUE(top.Is(Errc::Timeout));
  EXPECT_FALSE(top.Is(Errc::NotFound));
  ASSERT_NE(top.Find<Payload>(), nullptr);
  EXPECT_EQ(top.Find<Payload>()->status, 502);
  // A type that no error in the chain carries gives null, not a failure.
  EXPECT_EQ(top.Find<int>(), nullptr);
  Result<int> r = Fail("outer", Error(Errc::NotFound, "inner"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "outer: inner");
  EXPECT_EQ(r.error().Code(), Errc::NotFound);
}

TEST(Strings, QuoteAndLogQuoting) {
  struct Case {
    std::string in, quoted;
    bool needs;
  } cases[] = {
      {"", "\"\"", true},
      {"plain", "\"plain\"", false},
      {"a b", "\"a b\"", true},
      {"k=v", "\"k=v\"", true},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", true},
      {"line\nfeed", "\"line\\nfeed\"", true},
      {"\x01", "\"\\x01\"", true},
      {"\xff", "\"\\xff\"", true},
      {"привет", "\"привет\"", false},
  };
  // Quote puts quotes around any input, while NeedsQuoting tells whether a log value has to have
  // them: empty text, spaces, '=', quotes, control bytes and invalid UTF-8 do, Cyrillic letters do
  // not.
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << c.in;
    EXPECT_EQ(NeedsQuoting(c.in), c.needs) << c.in;
  }
  EXPECT_EQ(FormatDouble(2.3), "2.3");
  EXPECT_EQ(FormatDouble(38.5), "38.5");
  // The limit itself is still accepted and one more is not. Signs and leading spaces are refused,
  // not skipped.
  EXPECT_EQ(ParseUint("4294967295", 0xFFFFFFFF), 4294967295u);
  EXPECT_FALSE(ParseUint("4294967296", 0xFFFFFFFF));
  EXPECT_FALSE(ParseUint("+1"));
  EXPECT_FALSE(ParseUint(" 1"));
  // The smallest value has no positive counterpart in 64 bits, so a parser that reads the digits
  // as a signed number and then negates them would overflow here.
  EXPECT_EQ(ParseInt("-9223372036854775808"), INT64_MIN);
}

TEST(Base64, CanonicalOnly) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> b(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(Base64Encode(b), c.text);
    EXPECT_EQ(Base64Decode(c.text), b) << c.text;
  }
  // In turn: two lengths that are no multiple of four, a stray low bit ('h' is 33, one more than
  // the 'g' of the valid text), a line break, a character of the URL alphabet, too much padding,
  // and padding in front.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9v\n", "Zm-v", "Z===", "=Zg="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(NetAddr, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: must fail
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.256", nullptr},
      {"", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"fe80::1:2", "fe80::1:2"},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1::2::3", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"12345::", nullptr},
      {"1:", nullptr},
      {"fe80::1%eth0", nullptr},
  };
  // Printing gives the canonical form. Of two zero runs of equal length the first is shortened, so
  // 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1, and a single zero group is written as 0, not
  // as "::".
  for (const auto& c : cases) {
    auto r = IPAddr::Parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->ToString(), c.out);
  }
  EXPECT_EQ(IPAddr().ToString(), "");
  // A mapped IPv4 address stays an IPv6 one and differs from the plain address until Unmap is
  // called.
  auto mapped = *IPAddr::Parse("::ffff:10.1.2.3");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), *IPAddr::Parse("10.1.2.3"));
  EXPECT_NE(mapped, mapped.Unmap());
  // There is no address after the last one: Next gives the empty address instead of wrapping round
  // to 0.0.0.0.
  EXPECT_EQ(IPAddr::V4(0xFFFFFFFF).Next(), IPAddr());
  EXPECT_EQ(IPAddr::V4(1, 2, 3, 255).Next().ToString(), "1.2.4.0");
}

TEST(NetAddr, AddrPortAndPrefix) {
  EXPECT_EQ(AddrPort::Parse("1.2.3.4:80")->ToString(), "1.2.3.4:80");
  EXPECT_EQ(AddrPort::Parse("[::1]:443")->ToString(), "[::1]:443");
  EXPECT_EQ(AddrPort(*IPAddr::Parse("2001:db8::1"), 51820).ToString(), "[2001:db8::1]:51820");
  // An IPv6 address needs brackets, as the port could not be told from a last group otherwise; an
  // IPv4 address must not have them.
  for (const char* bad : {"1.2.3.4", "::1:80", "1.2.3.4:65536", "[1.2.3.4]:80", "1.2.3.4:", "host:80"})
    EXPECT_FALSE(AddrPort::Parse(bad)) << bad;
  EXPECT_EQ(AddrPort().ToString(), "");

  auto p = *Prefix::Parse("1.2.3.4/16");
  EXPECT_EQ(p.ToString(), "1.2.3.4/16");  // host bits kept
  EXPECT_EQ(p.Masked().ToString(), "1.2.0.0/16");
  EXPECT_TRUE(p.Contains(*IPAddr::Parse("1.2.200.1")));
  EXPECT_FALSE(p.Contains(*IPAddr::Parse("1.3.0.1")));
  EXPECT_FALSE(p.Contains(*IPAddr::Parse("::ffff:1.2.0.1")));  // families differ
  EXPECT_TRUE(Prefix::Parse("0.0.0.0/0")->Contains(*IPAddr::Parse("9.9.9.9")));
  EXPECT_EQ(Prefix::Parse("2001:db8::1/32")->Masked().ToString(), "2001:db8::/32");
  // The /10 bits that differ are not compared: only the shorter prefix, here the first 8 bits,
  // decides an overlap.
  EXPECT_TRUE(Prefix::Parse("10.0.0.0/8")->Overlaps(*Prefix::Parse("10.1.0.0/16")));
  EXPECT_FALSE(Prefix::Parse("10.0.0.0/8")->Overlaps(*Prefix::Parse("11.0.0.0/8")));
  for (const char* bad : {"1.2.3.4/33", "1.2.3.4", "1.2.3.4/", "1.2.3.4/-1", "1.2.3.4/08", "::/129"})
    EXPECT_FALSE(Prefix::Parse(bad)) << bad;
  EXPECT_EQ(Prefix().ToString(), "");
}

TEST(Context, CancelPropagatesToChildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  int called = 0;
  // called is a plain int: the callback is expected to have run by the time cancel returns, on
  // this same thread.
  child->OnDone([&] { ++called; });
  EXPECT_FALSE(child->Done());
  EXPECT_TRUE(child->Err().Empty());
  cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(child->Err().Code(), Errc::Cancelled);
  EXPECT_EQ(child->Err().Text(), "context canceled");
  EXPECT_EQ(called, 1);
  cancel();  // twice is harmless
  EXPECT_EQ(called, 1);
  auto [late, c3] = Context::WithCancel(parent);  // a child of a done parent starts done
  EXPECT_TRUE(late->Done());
}

TEST(Context, DeadlineWakesWaiters) {
  // A deadline never ends the context before it: the waiter wakes at or
  // after it on the same steady clock. (How long the wait took from the
  // test's view depends on when the test got to run, so it is not checked.)
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(30));
  ASSERT_TRUE(ctx->Deadline());
  ctx->Wait();
  EXPECT_GE(std::chrono::steady_clock::now(), *ctx->Deadline());
  // Past the deadline the time left is zero, never negative.
  EXPECT_EQ(ctx->Remaining(), Duration::zero());
  EXPECT_EQ(ctx->Err().Code(), Errc::Timeout);
  // A child never outlives its parent's deadline.
  auto [child, c2] = Context::WithTimeout(ctx, std::chrono::hours(1));
  EXPECT_TRUE(child->Done());
  auto [p2, c3] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  // The hour asked for is cut down to the parent's five seconds.
  auto [c, c4] = Context::WithTimeout(p2, std::chrono::hours(1));
  EXPECT_EQ(c->Deadline(), p2->Deadline());
}

// RemoveOnDone must block while the callback runs on another thread; otherwise a caller could free
// what the callback still uses.
TEST(Context, RemoveOnDoneWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  auto id = ctx->OnDone([&] {
    entered = true;
    // Holds the callback open long enough that a RemoveOnDone that did not wait would return with
    // finished still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  std::thread t([&, c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  ctx->RemoveOnDone(id);
  EXPECT_TRUE(finished);  // the callback's state may be freed now
  t.join();
}

TEST(FakeClock, SleepersWakeOnAdvanceOrCancel) {
  FakeClock clock;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool reached = false;
  // Time moves only through Advance, so the test first waits until the sleeper is registered; an
  // earlier Advance would not count towards its two seconds. reached is read only after the join,
  // so it needs no atomic.
  std::thread t([&] { reached = clock.Sleep(*ctx, std::chrono::seconds(2)); });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  clock.Advance(std::chrono::seconds(1));
  // One of the two seconds has passed, so the sleeper must still be there; the next Advance
  // completes them.
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(std::chrono::seconds(1));
  t.join();
  EXPECT_TRUE(reached);
  std::thread t2([&] { reached = clock.Sleep(*ctx, std::chrono::seconds(2)); });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  // The clock stands still here, so only the cancel can end this sleep, and Sleep reports that by
  // returning false.
  cancel();
  t2.join();
  EXPECT_FALSE(reached);
}

TEST(Log, RecordFormat) {
  auto sink = std::make_shared<MemorySink>();
  FakeClock clock;
  // The level is Info, so the Debug record is dropped and two lines remain. The fake clock makes
  // the date at their start predictable.
  Logger log(sink, Level::Info, &clock);
  log.Debug("hidden");
  log.With({{"component", "wireguard"}}).Info("signed in", {{"email", "a@b.c"}, {"note", ""}, {"n", 3}, {"rtt", 2.5}});
  log.Warn("edge silent", {{"after", std::chrono::milliseconds(1500)}, {"err", Error("dial: refused")}});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Cuts off the time, so the rest of the record can be compared exactly, with the fields of With
  // before those of the call.
  auto body = [](const std::string& l) { return l.substr(l.find(" level=") + 1); };
  EXPECT_EQ(lines[0].rfind("time=2023-11-14T", 0), 0u) << lines[0];
  EXPECT_EQ(body(lines[0]), "level=INFO msg=\"signed in\" component=wireguard email=a@b.c note=\"\" n=3 rtt=2.5\n");
  EXPECT_EQ(body(lines[1]), "level=WARN msg=\"edge silent\" after=1.5s err=\"dial: refused\"\n");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(std::chrono::seconds(120)), "2m0s");
  EXPECT_EQ(FormatDuration(Duration::zero()), "0s");
}

}  // namespace
}  // namespace velmo
