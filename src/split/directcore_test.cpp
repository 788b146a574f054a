// The system stack's bookkeeping without sockets: a dialer that only counts
// and a clock the test moves.
#include "split/directcore.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "split/testpackets.h"

namespace velmo::split {
namespace {

using namespace std::chrono_literals;
using testpkt::V4;

// Dials that stand at once (or fail, when told) on sockets that are none.
class CountingDialer final : public Dialer {
 public:
  Result<Socket> DialTCP(const Context&, const AddrPort&) override { return Fail(Errc::Unsupported, "not here"); }
  Result<Socket> DialUDP(const Context&, const AddrPort& dst) override {
    ++udp;
    if (fail_udp) return Fail(Errc::Unavailable, kNoAdapter);
    last = dst;
    return Socket();
  }
  Result<Socket> StartTCP(const AddrPort& dst) override {
    ++tcp;
    if (fail_tcp) return Fail(Errc::Unavailable, kNoAdapter);
    last = dst;
    return Socket();
  }
  Result<std::vector<std::uint8_t>> Echo(const Context&, const IPAddr&, std::uint8_t,
                                         std::span<const std::uint8_t>) override {
    return Fail(Errc::Unsupported, "not here");
  }
  std::uint64_t AdapterEpoch() const override { return epoch; }
  int tcp = 0, udp = 0;
  bool fail_tcp = false, fail_udp = false;
  AddrPort last;
  std::uint64_t epoch = 0;
};

// What the core told of its sockets, in order; an ended object is checked
// to be still whole (gone, for a relay) when told.
class RecordingWaits final : public DirectCore::Waits {
 public:
  void Add(DirectCore::Dial& d) override { told.push_back({"+dial", d.key.sport, &d}); }
  void Remove(DirectCore::Dial& d) override { told.push_back({"-dial", d.key.sport, &d}); }
  void Add(DirectCore::Relay& r) override { told.push_back({"+relay", r.key.sport, &r}); }
  void Remove(DirectCore::Relay& r) override {
    EXPECT_TRUE(r.gone);
    told.push_back({"-relay", r.key.sport, &r});
  }
  struct Told {
    std::string what;
    std::uint16_t sport;
    const void* object;
    bool operator==(const Told&) const = default;
  };
  std::vector<Told> told;
};

const std::uint32_t kProg = V4(10, 7, 0, 2), kDest = V4(93, 184, 216, 34), kSelf = V4(10, 7, 0, 2);
constexpr std::uint16_t kPort = 4444;

class CoreTest : public ::testing::Test {
 public:  // the table of cases below reaches in
  void Make(std::size_t max_udp = 8, std::size_t max_pending = 8, DirectCore::Waits* waits = nullptr,
            const std::function<void(CoreConfig&)>& tweak = nullptr) {
    CoreConfig cfg{.nat = NatConfig{.self = kSelf,
                                    .port = kPort,
                                    .pool = V4(240, 18, 0, 0),
                                    .pool_size = 1u << 16,
                                    .max_entries = 64},
                   .max_udp = max_udp,
                   .max_pending = max_pending,
                   .dial_limit = 15s};
    if (tweak) tweak(cfg);
    core_ = std::make_unique<DirectCore>(cfg, clock_, dialer_, ctx_, Logger(sink_, Level::Debug), waits);
  }

  NatVerdict Send(std::vector<std::uint8_t> p, std::uint32_t owner = 0) {
    last_ = std::move(p);
    return core_->TCP(last_, false, out_, owner);
  }
  std::vector<std::uint8_t> Syn(std::uint16_t sport = 40000) { return testpkt::TCP(kProg, sport, kDest, 443); }
  FlowKey Key(std::uint16_t sport = 40000) { return FlowKey{kTCP, kProg, kDest, sport, 443}; }

  // The one packet written out since the last call.
  IPHdr TakeOne() {
    EXPECT_EQ(out_.size(), 1u);
    IPHdr h;
    if (!out_.empty()) {
      EXPECT_TRUE(ParseIPv4(out_.back(), h));
    }
    out_.clear();
    return h;
  }

  int Logged(std::string_view what) {
    int n = 0;
    for (const auto& l : sink_->Lines()) n += l.find(what) != std::string::npos;
    return n;
  }

  // A UDP datagram of the program with payload bytes of x.
  DirectCore::Relay* UDP(std::uint16_t sport, std::uint16_t dport, std::size_t n, std::span<const std::uint8_t>* got) {
    auto p = testpkt::UDP(kProg, sport, kDest, dport, n);
    IPHdr h;
    EXPECT_TRUE(ParseIPv4(p, h));
    std::span<const std::uint8_t> payload;
    DirectCore::Relay* r = core_->UDP(p, h, payload);
    if (got) {
      keep_.assign(payload.begin(), payload.end());
      *got = keep_;
    }
    return r;
  }

  FakeClock clock_;
  CountingDialer dialer_;
  ContextPtr ctx_ = Context::Background();
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::unique_ptr<DirectCore> core_;
  DirectCore::Out out_;
  std::vector<std::uint8_t> last_, keep_;
};

// A SYN is held while its dial runs, then goes on toward the listener; the
// listener's peer finds the dialled socket once, and the kernel's answers
// come back in the destination's name.
TEST_F(CoreTest, ASynWaitsForItsDialThenReachesTheListener) {
  Make();
  EXPECT_EQ(Send(Syn()), NatVerdict::Opening);
  EXPECT_EQ(Send(Syn()), NatVerdict::Opening) << "a repeated SYN";
  EXPECT_EQ(dialer_.tcp, 1) << "dialled once";
  EXPECT_EQ(dialer_.last, AddrPort(IPAddr::V4(kDest), 443));
  EXPECT_TRUE(out_.empty());
  EXPECT_TRUE(core_->Began());
  EXPECT_FALSE(core_->Began());

  core_->DialDone(Key(), Ok(), out_);
  IPHdr syn = TakeOne();
  EXPECT_TRUE(syn.syn);
  EXPECT_TRUE(core_->InPool(syn.src));
  EXPECT_EQ(syn.dst, kSelf);
  EXPECT_EQ(syn.dport, kPort);

  auto a = core_->Accept(syn.src, syn.sport);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->key, Key());
  EXPECT_FALSE(core_->Accept(syn.src, syn.sport)) << "handed over once";

  EXPECT_EQ(Send(testpkt::TCP(kSelf, kPort, syn.src, syn.sport, 0, {.tcp_flags = 0x12})), NatVerdict::Back);
  IPHdr back;
  ASSERT_TRUE(ParseIPv4(last_, back));
  EXPECT_EQ(back.src, kDest);
  EXPECT_EQ(back.sport, 443);
  EXPECT_EQ(back.dst, kProg);
  EXPECT_EQ(back.dport, 40000);
}

// A program's reset while its dial runs ends the dial: nothing goes on to
// the kernel, then or when the dial would have stood, and the next SYN from
// the port dials anew. After the dial, while the dialled connection waits
// for the kernel's accept, the reset goes on to the kernel and the accept
// finds nothing any more.
TEST_F(CoreTest, AProgramsResetBeforeTheAcceptEndsTheDialledConnection) {
  RecordingWaits w;
  Make(8, 8, &w);
  auto rst = [](std::uint16_t sport) { return testpkt::TCP(kProg, sport, kDest, 443, 0, {.tcp_flags = 0x14}); };
  ASSERT_EQ(Send(Syn()), NatVerdict::Opening);
  EXPECT_EQ(Send(rst(40000)), NatVerdict::Drop);
  ASSERT_EQ(w.told.size(), 2u);
  EXPECT_EQ(w.told[1].what, "-dial");
  EXPECT_TRUE(core_->Dials().empty());
  core_->DialDone(Key(), Ok(), out_);
  EXPECT_TRUE(out_.empty()) << "nothing reaches the kernel";
  EXPECT_EQ(Send(Syn()), NatVerdict::Opening);
  EXPECT_EQ(dialer_.tcp, 2) << "dialled anew";

  core_->DialDone(Key(), Ok(), out_);
  IPHdr syn = TakeOne();
  EXPECT_EQ(Send(rst(40000)), NatVerdict::Toward) << "the kernel may hold its side half-open";
  EXPECT_FALSE(core_->Accept(syn.src, syn.sport)) << "the dialled connection is gone";
  EXPECT_EQ(Send(Syn()), NatVerdict::Opening) << "a new SYN from the port dials anew";
  EXPECT_EQ(dialer_.tcp, 3);
}

// Every way a connection cannot be made answers the program with a reset
// from its destination, and leaves nothing behind: its next SYN dials anew.
TEST_F(CoreTest, ADialThatCannotStandResetsTheProgram) {
  struct Case {
    const char* name;
    std::function<void(CoreTest&)> fail;  // after the SYN was sent
    bool start_fails = false;
    const char* line = nullptr;  // the debug line's text
  };
  const Case cases[] = {
      {"the dial cannot start", [](CoreTest&) {}, true, kNoAdapter},
      {"the connect fails",
       [](CoreTest& t) { t.core_->DialDone(t.Key(), Fail(Errc::Unavailable, "connection refused"), t.out_); }, false,
       "connection refused"},
      {"the dial limit passes",
       [](CoreTest& t) {
         t.clock_.Advance(14s);
         t.core_->Tick(t.out_);
         EXPECT_TRUE(t.out_.empty()) << "not yet";
         t.clock_.Advance(1s);
         t.core_->Tick(t.out_);
       },
       false, "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<MemorySink>();
    dialer_ = CountingDialer{};
    dialer_.fail_tcp = c.start_fails;
    out_.clear();
    Make();
    Send(Syn());
    c.fail(*this);
    IPHdr rst = TakeOne();
    EXPECT_TRUE(rst.rst);
    EXPECT_EQ(rst.src, kDest);
    EXPECT_EQ(rst.sport, 443);
    EXPECT_EQ(rst.dst, kProg);
    EXPECT_EQ(rst.dport, 40000);
    EXPECT_EQ(Logged("split: direct tcp"), 1);
    EXPECT_EQ(Logged(c.line), 1);
    EXPECT_TRUE(core_->Dials().empty());
    dialer_.fail_tcp = false;
    int before = dialer_.tcp;
    EXPECT_EQ(Send(Syn()), NatVerdict::Opening);
    EXPECT_EQ(dialer_.tcp, before + 1) << "dialled anew";
  }
}

// A SYN beyond what the bounds of dials under way allow (all of them, one
// program's share, one destination's share: an address and port) is
// dropped without a reset, so the program's own retry comes back; a flood
// from one program or to one silent port leaves room for the others (a live
// port of the same server among them), and a dial that ends makes room for
// a retry.
TEST_F(CoreTest, SynsBeyondTheDialBoundsAreDroppedUntilThereIsRoom) {
  Make(8, 8, nullptr, [](CoreConfig& c) {
    c.max_pending_owner = 3;
    c.max_pending_to = 2;
  });
  auto syn = [](std::uint16_t sport, std::uint32_t dst, std::uint16_t dport) {
    return testpkt::TCP(kProg, sport, dst, dport);
  };
  struct Step {
    const char* what;
    std::uint32_t owner;
    std::uint16_t sport;
    std::uint32_t dst;
    std::uint16_t dport;
    bool dials;
  };
  const Step steps[] = {
      {"a flooding program's first", 1, 100, V4(203, 0, 113, 1), 443, true},
      {"its second", 1, 101, V4(203, 0, 113, 2), 443, true},
      {"its third", 1, 102, V4(203, 0, 113, 3), 443, true},
      {"its fourth: beyond its share", 1, 103, V4(203, 0, 113, 4), 443, false},
      {"another program", 2, 200, kDest, 443, true},
      {"it again, to the same port", 2, 201, kDest, 443, true},
      {"a third to that port: beyond its share", 3, 300, kDest, 443, false},
      {"to another port of that address: a share of its own", 3, 301, kDest, 80, true},
      {"one more", 4, 400, V4(198, 51, 100, 10), 443, true},
      {"the eighth dial", 5, 500, V4(198, 51, 100, 11), 443, true},
      {"beyond all the dials", 6, 600, V4(198, 51, 100, 12), 443, false},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    const int before = dialer_.tcp;
    EXPECT_EQ(Send(syn(st.sport, st.dst, st.dport), st.owner), NatVerdict::Opening);
    EXPECT_EQ(dialer_.tcp, before + (st.dials ? 1 : 0));
    EXPECT_TRUE(out_.empty()) << "no reset";
  }
  EXPECT_EQ(core_->Dials().size(), 8u);
  // The retry of a dropped SYN is dropped again while there is no room, and
  // dials once a dial of the same bound has ended.
  EXPECT_EQ(Send(syn(600, V4(198, 51, 100, 12), 443), 6), NatVerdict::Opening);
  EXPECT_EQ(dialer_.tcp, 8);
  core_->DialDone(FlowKey{kTCP, kProg, V4(203, 0, 113, 1), 100, 443}, Fail(Errc::Unavailable, "refused"), out_);
  out_.clear();
  EXPECT_EQ(Send(syn(103, V4(203, 0, 113, 4), 443), 1), NatVerdict::Opening);
  EXPECT_EQ(dialer_.tcp, 9) << "the flooding program's share has room again";
  core_->DialDone(FlowKey{kTCP, kProg, kDest, 200, 443}, Ok(), out_);
  out_.clear();
  EXPECT_EQ(Send(syn(300, kDest, 443), 3), NatVerdict::Opening);
  EXPECT_EQ(dialer_.tcp, 10) << "the port's share has room again";
  EXPECT_TRUE(out_.empty());
}

// A segment that opens nothing and has no connection gets a reset; a reset
// gets nothing.
TEST_F(CoreTest, AStraySegmentIsReset) {
  Make();
  EXPECT_EQ(Send(testpkt::TCP(kProg, 40000, kDest, 443, 5, {.tcp_flags = 0x18})), NatVerdict::Reset);
  EXPECT_TRUE(TakeOne().rst);
  EXPECT_NE(Send(testpkt::TCP(kProg, 40000, kDest, 443, 0, {.tcp_flags = 0x04})), NatVerdict::Toward);
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(dialer_.tcp, 0);
}

// After a splice ends, the program connecting again from the same port is
// dialled again, and a dialled connection the kernel never accepts goes at
// the dial limit.
TEST_F(CoreTest, AnEndedOrUnacceptedConnectionLeavesRoomForANewDial) {
  Make();
  Send(Syn());
  core_->DialDone(Key(), Ok(), out_);
  IPHdr first = TakeOne();
  ASSERT_TRUE(core_->Accept(first.src, first.sport));
  core_->Ended(Key(), PoolPair{first.src, first.sport});
  EXPECT_EQ(Send(Syn()), NatVerdict::Opening) << "the reconnect waits for its own dial";
  EXPECT_EQ(dialer_.tcp, 2);
  core_->DialDone(Key(), Ok(), out_);
  IPHdr second = TakeOne();
  EXPECT_TRUE(second.syn);

  clock_.Advance(16s);  // nobody accepted the second one
  core_->Tick(out_);
  EXPECT_FALSE(core_->Accept(second.src, second.sport));
  EXPECT_EQ(Send(testpkt::TCP(kProg, 40000, kDest, 443, 5, {.tcp_flags = 0x18})), NatVerdict::Reset);
}

// A program that resets a connection and connects again at once from the
// same port sends a SYN of a new sequence before the old splice's end is
// seen: it stands on a new pair with a dial of its own, the old pair's late
// end leaves it alone, and a repeated SYN of its own stays on it.
TEST_F(CoreTest, AReconnectBeforeTheOldEndIsSeenStandsOnANewPair) {
  Make();
  Send(testpkt::TCP(kProg, 40000, kDest, 443, 0, {.seq = 1000}));
  core_->DialDone(Key(), Ok(), out_);
  IPHdr first = TakeOne();
  ASSERT_TRUE(core_->Accept(first.src, first.sport));

  auto again = testpkt::TCP(kProg, 40000, kDest, 443, 0, {.seq = 9000});
  EXPECT_EQ(Send(again), NatVerdict::Opening) << "a new connection, not the old pair";
  EXPECT_EQ(dialer_.tcp, 2);
  core_->DialDone(Key(), Ok(), out_);
  IPHdr second = TakeOne();
  EXPECT_TRUE(second.syn);
  EXPECT_NE(PoolPair(first.src, first.sport), PoolPair(second.src, second.sport));
  ASSERT_TRUE(core_->Accept(second.src, second.sport));
  EXPECT_EQ(Send(again), NatVerdict::Toward) << "its own SYN again";
  EXPECT_EQ(dialer_.tcp, 2);

  core_->Ended(Key(), PoolPair{first.src, first.sport});
  EXPECT_EQ(Send(testpkt::TCP(kSelf, kPort, first.src, first.sport, 0, {.tcp_flags = 0x14})), NatVerdict::Drop)
      << "the old pair's last segments go nowhere";
  clock_.Advance(NatTable::kIdle + 1s);
  core_->Tick(out_);
  EXPECT_EQ(Send(testpkt::TCP(kProg, 40000, kDest, 443, 5, {.tcp_flags = 0x18})), NatVerdict::Toward)
      << "the live connection stays pinned";
}

// A relay dialled before the dialer's adapter changed is bound to what is no
// longer the way out: a flow that keeps sending gets a new relay with its
// next datagram, a quiet one's relay ends at the next tick.
TEST_F(CoreTest, RelaysOfAnAdapterLeftBehindEnd) {
  Make();
  DirectCore::Relay* busy = UDP(5000, 9000, 16, nullptr);
  DirectCore::Relay* quiet = UDP(5001, 9000, 16, nullptr);
  ASSERT_TRUE(busy && quiet);
  EXPECT_EQ(UDP(5000, 9000, 16, nullptr), busy);
  EXPECT_EQ(dialer_.udp, 2);
  dialer_.epoch = 1;
  DirectCore::Relay* fresh = UDP(5000, 9000, 16, nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(busy->gone);
  EXPECT_EQ(dialer_.udp, 3);
  core_->Tick(out_);
  EXPECT_TRUE(quiet->gone);
  EXPECT_FALSE(fresh->gone);
  EXPECT_EQ(core_->Relays().size(), 1u);
  core_->Reap();
}

// A UDP flow dials once and its relay carries the flow's datagrams both
// ways; a failed dial keeps nothing, so the next datagram dials again.
TEST_F(CoreTest, AUDPFlowDialsOnceAndAFailedDialIsTriedAgain) {
  Make();
  dialer_.fail_udp = true;
  EXPECT_EQ(UDP(5000, 3478, 10, nullptr), nullptr);
  EXPECT_EQ(Logged("split: direct udp"), 1);
  dialer_.fail_udp = false;
  std::span<const std::uint8_t> got;
  DirectCore::Relay* r = UDP(5000, 3478, 10, &got);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(dialer_.udp, 2);
  EXPECT_EQ(got.size(), 10u);
  EXPECT_EQ(UDP(5000, 3478, 20, &got), r);
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(dialer_.udp, 2) << "the same relay";

  const std::uint8_t answer[] = {'o', 'k'};
  ASSERT_TRUE(core_->Answer(*r, answer, out_));
  ASSERT_EQ(out_.size(), 1u);
  IPHdr h;
  ASSERT_TRUE(ParseIPv4(out_[0], h));
  EXPECT_EQ(h.proto, kUDP);
  EXPECT_EQ(h.src, kDest);
  EXPECT_EQ(h.sport, 3478);
  EXPECT_EQ(h.dst, kProg);
  EXPECT_EQ(h.dport, 5000);
  EXPECT_EQ(h.total, 20 + 8 + 2);
}

// A relay ends when idle for its port's limit, counted from its last
// datagram either way.
TEST_F(CoreTest, IdleRelaysEndByTheirPort) {
  struct Case {
    std::uint16_t port;
    Duration stays, goes;
  };
  for (const Case& c : {Case{53, 14s, 16s}, Case{3478, 119s, 121s}}) {
    SCOPED_TRACE(c.port);
    Make();
    DirectCore::Relay* r = UDP(5000, c.port, 4, nullptr);
    ASSERT_NE(r, nullptr);
    FlowKey k = r->key;
    EXPECT_TRUE(core_->Changed()) << "a relay to wait on";
    clock_.Advance(c.stays / 2);
    const std::uint8_t answer[] = {1};
    ASSERT_TRUE(core_->Answer(*r, answer, out_));  // the far end's datagram counts
    clock_.Advance(c.stays);
    core_->Tick(out_);
    EXPECT_NE(core_->FindRelay(k), nullptr);
    EXPECT_FALSE(core_->Changed());
    clock_.Advance(c.goes - c.stays);
    core_->Tick(out_);
    EXPECT_EQ(core_->FindRelay(k), nullptr);
    EXPECT_TRUE(core_->Changed());
    core_->Reap();
  }
}

// Beyond the bound the relay quiet the longest makes room for a new flow
// once it has been quiet a while; relays with traffic lately stay (a burst
// of new flows would end its first ones before their answers came), up to
// the hard bound, where the quietest goes whatever.
TEST_F(CoreTest, AFullRelayTableEndsTheQuietestIdleRelay) {
  Make(2, 8, nullptr, [](CoreConfig& c) {
    c.max_udp_busy = 4;
    c.udp_busy = 5s;
  });
  auto has = [&](std::uint16_t sport) { return core_->FindRelay({kUDP, kProg, kDest, sport, 9000}) != nullptr; };
  struct Step {
    const char* what;
    Duration after;
    std::uint16_t sport;
    std::uint64_t evicted;
    std::size_t relays;
  };
  const Step steps[] = {
      {"first", 0s, 5001, 0, 1},
      {"second, at the bound", 0s, 5002, 0, 2},
      {"beyond the bound: every relay is busy", 1s, 5003, 0, 3},
      {"up to the hard bound", 1s, 5004, 0, 4},
      {"at the hard bound the quietest goes", 1s, 5005, 1, 4},
      {"traffic on the second", 6s, 5002, 1, 4},
      {"the quietest idle one goes", 0s, 5006, 2, 4},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    clock_.Advance(st.after);
    ASSERT_NE(UDP(st.sport, 9000, 4, nullptr), nullptr);
    EXPECT_EQ(core_->Evicted(), st.evicted);
    EXPECT_EQ(core_->Relays().size(), st.relays);
  }
  EXPECT_FALSE(has(5001));
  EXPECT_TRUE(has(5002));
  EXPECT_FALSE(has(5003));
  EXPECT_TRUE(has(5004) && has(5005) && has(5006));
}

// With the dial left to the caller, a new flow's datagram comes back whole
// and nothing is dialled; the relay the caller installs carries the flow's
// next datagrams, and an install for a flow that has one by now keeps it.
TEST_F(CoreTest, ARelayDialledByTheCallerIsInstalledOnce) {
  Make();
  auto p = testpkt::UDP(kProg, 5001, kDest, 9000, 4);
  IPHdr h;
  ASSERT_TRUE(ParseIPv4(p, h));
  std::span<const std::uint8_t> payload, undialled;
  EXPECT_EQ(core_->UDP(p, h, payload, &undialled), nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(undialled.begin(), undialled.end()), p);
  EXPECT_EQ(dialer_.udp, 0);
  const FlowKey k{kUDP, kProg, kDest, 5001, 9000};
  DirectCore::Relay* r = core_->Install(k, Socket(), 0);
  ASSERT_NE(r, nullptr);
  undialled = {};
  EXPECT_EQ(core_->UDP(p, h, payload, &undialled), r);
  EXPECT_TRUE(undialled.empty());
  EXPECT_EQ(payload.size(), 4u);
  EXPECT_EQ(core_->Install(k, Socket(), 0), r);
  EXPECT_EQ(core_->Relays().size(), 1u);
  EXPECT_EQ(dialer_.udp, 0);
}

// A datagram that left the program in fragments is relayed whole.
TEST_F(CoreTest, FragmentsAreRelayedAsOneDatagram) {
  Make();
  std::vector<std::uint8_t> l4(8 + 3000);
  for (std::size_t i = 0; i < l4.size(); ++i) l4[i] = static_cast<std::uint8_t>(i);
  Put16(&l4[0], 5000);
  Put16(&l4[2], 9000);
  Put16(&l4[4], static_cast<std::uint16_t>(l4.size()));
  Put16(&l4[6], 0);
  auto part = [&](std::size_t lo, std::size_t hi, bool more) {
    return testpkt::IPv4(kUDP, kProg, kDest, std::span(l4).subspan(lo, hi - lo),
                         {.id = 7, .frag = static_cast<std::uint16_t>(lo / 8), .more = more});
  };
  // The last fragment first: arrival order is the network's.
  for (auto& p : {part(1480, l4.size(), false), part(0, 1480, true)}) {
    IPHdr h;
    ASSERT_TRUE(ParseIPv4(p, h));
    std::span<const std::uint8_t> payload;
    DirectCore::Relay* r = core_->UDP(p, h, payload);
    if (h.first) {
      ASSERT_NE(r, nullptr);
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), l4.begin() + 8, l4.end()));
      EXPECT_EQ(payload.size(), 3000u);
    } else {
      EXPECT_EQ(r, nullptr);
    }
  }
  EXPECT_EQ(dialer_.udp, 1);
  EXPECT_EQ(dialer_.last, AddrPort(IPAddr::V4(kDest), 9000));
}


// A loop that keeps its waits registered hears of every dial and relay once
// when it begins and once when it ends, whichever way it ends, and an ended
// one stays whole until Reap: its wait may still be in the batch at hand.
TEST_F(CoreTest, EachDialAndRelayIsAddedAndRemovedOnceAndLivesUntilReap) {
  RecordingWaits w;
  Make(1, 8, &w, [](CoreConfig& c) { c.udp_busy = 0s; });
  using T = RecordingWaits::Told;
  Send(Syn(40000));
  Send(Syn(40000));  // repeated while dialling
  Send(Syn(40001));
  ASSERT_EQ(w.told.size(), 2u);
  const void* d0 = w.told[0].object;
  const void* d1 = w.told[1].object;
  core_->DialDone(Key(40000), Ok(), out_);  // stands: its socket goes on to wait for the accept
  clock_.Advance(16s);
  core_->Tick(out_);  // the other one times out
  DirectCore::Relay* r1 = UDP(5001, 9000, 4, nullptr);
  DirectCore::Relay* r2 = UDP(5002, 9000, 4, nullptr);  // the table holds one: 5001 makes room
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(core_->Answer(*r1, std::vector<std::uint8_t>{1}, out_)) << "an ended relay answers nothing";
  EXPECT_EQ(w.told, (std::vector<T>{{"+dial", 40000, d0},
                                    {"+dial", 40001, d1},
                                    {"-dial", 40000, d0},
                                    {"-dial", 40001, d1},
                                    {"+relay", 5001, r1},
                                    {"-relay", 5001, r1},
                                    {"+relay", 5002, r2}}));
  EXPECT_EQ(r1->key.sport, 5001) << "still whole before Reap";
  EXPECT_EQ(static_cast<const DirectCore::Dial*>(d1)->key.sport, 40001);
  core_->Reap();
  w.told.clear();
  clock_.Advance(200s);
  core_->Tick(out_);
  EXPECT_EQ(w.told, (std::vector<T>{{"-relay", 5002, r2}})) << "idle";
}

}  // namespace
}  // namespace velmo::split
