#include "split/syscore.h"

#include <gtest/gtest.h>

namespace velmo::split {
namespace {

using namespace std::chrono_literals;

AddrPort AP(std::string_view s) { return AddrPort::Parse(s).value(); }

struct Fake {
  std::vector<procnet::TCPRow> tcp;
  std::vector<procnet::UDPRow> udp;
  procnet::Processes procs;
  std::unordered_map<std::uint32_t, std::string> images;
  int lists = 0, tcp_reads = 0, udp_reads = 0;
  FakeClock clock;

  Sources Src() {
    Sources s;
    s.tcp = [this] { ++tcp_reads; return tcp; };
    s.udp = [this] { ++udp_reads; return udp; };
    s.tree = [this] { ++lists; return procs; };
    s.image = [this](std::uint32_t pid) { auto it = images.find(pid); return it == images.end() ? std::string() : it->second; };
    s.clock = &clock;
    return s;
  }
  void Proc(std::uint32_t pid, std::uint32_t parent, std::string name) {
    procs.names[pid] = std::move(name);
    procs.parents[pid] = parent;
  }
};

TEST(SystemCore, OwnersByExactPairAndUDPAddress) {
  Fake f;
  f.tcp = {{5, AP("10.0.0.7:40000"), AP("1.1.1.1:443"), 300}, {5, AP("10.0.0.7:40000"), AP("1.1.1.1:443"), 301}};
  f.udp = {{AP("0.0.0.0:5000"), 100}, {AP("192.168.1.5:5000"), 200}, {AP("[::]:6000"), 400}, {AP("0.0.0.0:6000"), 401}};
  SystemCore c(f.Src(), Logger());
  EXPECT_EQ(c.Owner(6, AP("10.0.0.7:40000"), AP("1.1.1.1:443")), 0u);  // before a refresh
  c.Refresh(true, false);
  EXPECT_EQ(f.udp_reads, 0);
  EXPECT_EQ(c.Owner(6, AP("10.0.0.7:40000"), AP("1.1.1.1:443")), 301u);  // the later row wins
  EXPECT_EQ(c.Owner(6, AP("10.0.0.7:40000"), AP("1.1.1.1:444")), 0u);
  c.Refresh(false, true);
  EXPECT_EQ(c.Owner(17, AP("192.168.1.5:5000"), AP("8.8.8.8:53")), 200u);
  EXPECT_EQ(c.Owner(17, AP("10.0.0.7:5000"), AP("8.8.8.8:53")), 100u);
  EXPECT_EQ(c.Owner(17, AP("10.0.0.7:6000"), AP("8.8.8.8:53")), 401u);  // the last unspecified row
  EXPECT_EQ(c.Owner(17, AP("10.0.0.7:7000"), AP("8.8.8.8:53")), 0u);
  EXPECT_EQ(c.Owner(1, AP("10.0.0.7:5000"), AP("8.8.8.8:53")), 0u);
  // A table that cannot be read empties the owners.
  f.udp.clear();
  c.Refresh(false, true);
  EXPECT_EQ(c.Owner(17, AP("192.168.1.5:5000"), AP("8.8.8.8:53")), 0u);
  EXPECT_EQ(c.Owner(6, AP("10.0.0.7:40000"), AP("1.1.1.1:443")), 301u);
}

// Where one connection can be looked up alone, a refresh does not read the
// TCP table (its cost grows with every socket of the computer); the table
// is read only when the lookup cannot be made.
TEST(SystemCore, ATCPOwnerLookedUpAloneSparesTheTable) {
  Fake f;
  f.tcp = {{5, AP("10.0.0.7:40000"), AP("1.1.1.1:443"), 300}};
  std::optional<std::uint32_t> answer = 77;
  int asked = 0;
  Sources src = f.Src();
  src.tcpOwner = [&](const AddrPort& l, const AddrPort& r) {
    ++asked;
    EXPECT_EQ(l, AP("10.0.0.7:40000"));
    EXPECT_EQ(r, AP("1.1.1.1:443"));
    return answer;
  };
  SystemCore c(src, Logger());
  c.Refresh(true, true);
  EXPECT_EQ(f.tcp_reads, 0);
  EXPECT_EQ(f.udp_reads, 1);
  EXPECT_EQ(c.Owner(6, AP("10.0.0.7:40000"), AP("1.1.1.1:443")), 77u);
  EXPECT_EQ(asked, 1);
  answer = std::nullopt;  // cannot be asked now
  EXPECT_EQ(c.Owner(6, AP("10.0.0.7:40000"), AP("1.1.1.1:443")), 300u);
  EXPECT_EQ(f.tcp_reads, 1);

  f.udp = {{AP("0.0.0.0:5000"), 100}};
  std::optional<std::uint32_t> udp_answer = 88;
  src.udpOwner = [&](const AddrPort&, const AddrPort&) { return udp_answer; };
  SystemCore u(src, Logger());
  u.Refresh(true, true);
  EXPECT_EQ(f.udp_reads, 1) << "only the first core read it";
  EXPECT_EQ(u.Owner(17, AP("10.0.0.7:5000"), AP("8.8.8.8:53")), 88u);
  udp_answer = std::nullopt;
  EXPECT_EQ(u.Owner(17, AP("10.0.0.7:5000"), AP("8.8.8.8:53")), 100u);
  EXPECT_EQ(f.udp_reads, 2);
}

TEST(SystemCore, NamesAreTrimmedLowerCasedAndWhole) {
  Fake f;
  f.Proc(10, 1, "DISCORD.EXE");
  f.Proc(11, 1, "discord");
  f.Proc(4, 0, "discord.exe");
  f.Proc(3, 0, "discord.exe");
  MonoTime born = f.clock.Now();
  SystemCore c(f.Src(), Logger());
  EXPECT_FALSE(c.Picked(10, born));  // nothing picked yet
  EXPECT_EQ(f.lists, 0);
  c.Pick({"Discord.exe ", "", "  "});
  EXPECT_TRUE(c.Picked(10, born));
  EXPECT_FALSE(c.Picked(11, born));
  EXPECT_FALSE(c.Picked(4, born));
  EXPECT_FALSE(c.Picked(3, born));
  EXPECT_FALSE(c.Picked(0, born));
  c.Pick({"discord"});
  EXPECT_FALSE(c.Picked(10, born));
  EXPECT_TRUE(c.Picked(11, born));
  EXPECT_EQ(NamesOf({" A.exe", "a.EXE", "", "b"}), (std::unordered_set<std::string>{"a.exe", "b"}));
}

// A process answers to each of its names: a game that named its main
// thread is picked by its image's name or the one it was started under,
// and its children with it.
TEST(SystemCore, AProcessIsPickedByAnyOfItsNames) {
  Fake f;
  f.Proc(10, 1, "MainRender");
  f.procs.others[10] = {"wine64-preloader", "Arena.exe"};
  f.Proc(11, 10, "worker");
  f.Proc(12, 1, "other");
  MonoTime born = f.clock.Now();
  SystemCore c(f.Src(), Logger());
  for (const char* name : {"arena.exe", "MainRender", "WINE64-PRELOADER"}) {
    c.Pick({name});
    EXPECT_TRUE(c.Picked(10, born)) << name;
    EXPECT_TRUE(c.Picked(11, born)) << name;
    EXPECT_FALSE(c.Picked(12, born)) << name;
  }
}

TEST(SystemCore, DescendantsUpToEightStepsArePicked) {
  Fake f;
  f.Proc(100, 1, "launcher.exe");
  // A chain below the picked program: pid 101 is its child, 109 is 9 steps below.
  for (std::uint32_t pid = 101; pid <= 110; ++pid) f.Proc(pid, pid - 1, "worker.exe");
  f.Proc(200, 0, "other.exe");
  SystemCore c(f.Src(), Logger());
  c.Pick({"launcher.exe"});
  MonoTime born = f.clock.Now();
  EXPECT_TRUE(c.Picked(100, born));
  EXPECT_TRUE(c.Picked(104, born));   // great-great-grandchild
  EXPECT_TRUE(c.Picked(108, born));   // 8 steps
  EXPECT_FALSE(c.Picked(109, born));  // 9 steps
  EXPECT_FALSE(c.Picked(200, born));
  // A parent loop ends within the steps.
  f.Proc(300, 301, "x");
  f.Proc(301, 300, "y");
  f.clock.Advance(3s);
  EXPECT_FALSE(c.Picked(300, f.clock.Now()));
}

TEST(SystemCore, ListIsTakenAgainWhenOldOrUnawareOfTheProcess) {
  Fake f;
  f.Proc(10, 1, "game.exe");
  SystemCore c(f.Src(), Logger());
  c.Pick({"game.exe"});
  MonoTime born = f.clock.Now();
  f.clock.Advance(1ms);
  EXPECT_TRUE(c.Picked(10, born));
  EXPECT_EQ(f.lists, 1);

  // A new process the list does not know, for a flow born after it: at once.
  f.Proc(20, 10, "child.exe");
  f.clock.Advance(100ms);
  EXPECT_TRUE(c.Picked(20, f.clock.Now()));
  EXPECT_EQ(f.lists, 2);
  // Known and fresh: no new list.
  EXPECT_TRUE(c.Picked(20, f.clock.Now()));
  EXPECT_FALSE(c.Picked(1, born));  // born before the list: no new list
  EXPECT_EQ(f.lists, 2);

  // An id that now belongs to another program: a new list before the answer.
  f.Proc(30, 1, "tool.exe");
  f.clock.Advance(10ms);
  EXPECT_FALSE(c.Picked(30, f.clock.Now()));
  EXPECT_EQ(f.lists, 3);
  f.Proc(30, 10, "game2.exe");
  f.images[30] = "GAME2.EXE";
  f.clock.Advance(10ms);
  EXPECT_TRUE(c.Picked(30, f.clock.Now()));  // now a child of the game
  EXPECT_EQ(f.lists, 4);
  // The same name in another case, or an empty image name, is not stale.
  f.images[30] = "game2.exe";
  f.images[31] = "";
  f.Proc(31, 1, "x.exe");
  EXPECT_TRUE(c.Picked(30, f.clock.Now()));
  EXPECT_EQ(f.lists, 4);

  // Older than 2 s: a new list.
  f.clock.Advance(2001ms);
  EXPECT_TRUE(c.Picked(10, born));
  EXPECT_EQ(f.lists, 5);
}

TEST(SystemCore, LogsThePickedProgramsWhenTheyChange) {
  Fake f;
  auto sink = std::make_shared<MemorySink>();
  f.Proc(10, 1, "Game.exe");
  f.Proc(11, 10, "Helper.exe");
  f.Proc(12, 10, "Helper.exe");
  SystemCore c(f.Src(), Logger(sink, Level::Debug));
  c.Pick({"game.exe"});
  EXPECT_TRUE(c.Picked(10, f.clock.Now()));
  f.clock.Advance(3s);
  EXPECT_TRUE(c.Picked(10, f.clock.Now()));  // same set: no new line
  f.procs = {};
  f.clock.Advance(3s);
  EXPECT_FALSE(c.Picked(10, f.clock.Now()));
  f.clock.Advance(3s);
  EXPECT_FALSE(c.Picked(10, f.clock.Now()));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"split tunnel: picked programs running\" names=\"[Game.exe Helper.exe]\""),
            std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("names=[]"), std::string::npos) << lines[1];
}

TEST(SystemCore, AdapterIsKept) {
  Fake f;
  SystemCore c(f.Src(), Logger());
  EXPECT_EQ(c.AdapterNow().first, 0u);
  EXPECT_FALSE(c.AdapterNow().second.IsValid());
  c.Adapter(3, IPAddr::V4(10, 0, 0, 2));
  EXPECT_EQ(c.AdapterNow(), std::make_pair(std::uint32_t{3}, IPAddr::V4(10, 0, 0, 2)));
}

}  // namespace
}  // namespace velmo::split
