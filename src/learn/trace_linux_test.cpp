// The Linux trace and tables against real processes in a network namespace of
// the test's own: a program under a game's name sends UDP and TCP to servers
// there, and so does a child it starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "learn/polltrace_linux.h"
#include "learn/system.h"
#include "learn/watch.h"
#include "testing/netns.h"

namespace velmo::learn {
namespace {

using namespace std::chrono_literals;
using velmo::testing::Netns;
using velmo::testing::Process;
using velmo::testing::UniqueName;

constexpr const char* kServers = R"(
import socket, threading
def udp(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("198.18.7.1", port))
    while True: s.recv(2048)
def tcp():
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(("198.18.7.2", 7443)); l.listen(8)
    while True:
        c, _ = l.accept()
        threading.Thread(target=lambda c=c: [c.recv(4096) for _ in iter(int, 1)], daemon=True).start()
for p in (7000, 7001): threading.Thread(target=udp, args=(p,), daemon=True).start()
tcp()
)";

// The game: connected UDP to 7000 and TCP to 7443, and a child of another
// name sending UDP to 7001. A refused datagram (the server not up yet) is
// passed over.
constexpr const char* kGame = R"(
import socket, subprocess, sys, time
child = subprocess.Popen([sys.executable, "-c", """
import socket, time
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.connect(("198.18.7.1", 7001))
while True:
    try: u.send(b"c")
    except OSError: pass
    time.sleep(0.02)
"""])
while True:
    try: t = socket.create_connection(("198.18.7.2", 7443), timeout=1); break
    except OSError: time.sleep(0.05)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.connect(("198.18.7.1", 7000))
while True:
    try: u.send(b"x")
    except OSError: pass
    t.send(b"y"); time.sleep(0.02)
)";

class LinuxTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / UniqueName("lrn");
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    SetSystem(nullptr);
    SetTraceSource(NewPollSource({.lock_dir = dir_.string()}));
  }
  void TearDown() override {
    SetTraceSource(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(LinuxTrace, NamedProgramAndItsChild) {
  if (!velmo::testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip";
  auto ns = Netns::Create(UniqueName("lrn"));
  ASSERT_TRUE(ns) << ns.error().Text();
  for (const char* a : {"198.18.7.1/32", "198.18.7.2/32"})
    ASSERT_TRUE((*ns)->RunOk({"ip", "addr", "add", a, "dev", "lo"}));
  auto servers = (*ns)->Start({"python3", "-c", kServers});
  ASSERT_TRUE(servers) << servers.error().Text();
  // A program file whose name is longer than the 15 bytes the kernel keeps,
  // of this run within them too: another copy of this test runs its own.
  const std::string stem = Cat("Game", ::getpid());
  const std::string name = Cat(stem, "-Client-Long.exe");
  auto exe = dir_ / name;
  std::filesystem::create_symlink("/usr/bin/python3", exe);
  std::this_thread::sleep_for(300ms);
  auto game = (*ns)->Start({exe.string(), "-c", kGame});
  ASSERT_TRUE(game) << game.error().Text();

  PIDSet pids;
  for (int i = 0; i < 100 && pids.size() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    pids = pidsNamed(name);
  }
  ASSERT_EQ(pids.size(), 2u) << (*game)->Output();  // the game and its child
  EXPECT_TRUE(pids.count(static_cast<std::uint32_t>((*game)->Pid())));
  EXPECT_TRUE(Running(Cat(ToLower(stem), "-client-long")));
  EXPECT_FALSE(Running(Cat(stem, "-Cl")));

  // The TCP table gives the game's connection, established, with its pid,
  // once the servers are up.
  auto game_pid = static_cast<std::uint32_t>((*game)->Pid());
  bool established = false;
  for (int i = 0; i < 100 && !established; ++i) {
    for (const TCPRow& t : CurrentSystem()->TCP())
      if (t.Remote == *AddrPort::Parse("198.18.7.2:7443") && t.PID == game_pid) established = t.State == kTCPEstablished;
    if (!established) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(established) << (*game)->Output();

  // Over once each flow was polled 4 times, however long a busy machine
  // takes for that.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::map<std::string, std::int64_t> got;
  auto r = WatchAny(ctx, {name}, 60s, [&](const std::vector<Found>& rows) {
    std::map<std::string, std::int64_t> now;
    for (const auto& f : rows) now[Cat(f.Addr, "/", f.Proto)] = f.Packets;
    std::lock_guard l(mu);
    got = now;
    if (now["198.18.7.1:7000/udp"] >= 4 && now["198.18.7.1:7001/udp"] >= 4 && now["198.18.7.2:7443/tcp"] >= 4)
      cancel();
  });
  ASSERT_FALSE(r) << "the window ran out: " << ::testing::PrintToString(got) << (*game)->Output();
  ASSERT_EQ(r.error().Code(), Errc::Cancelled) << r.error().Text();
  std::lock_guard l(mu);
  // Only the game's and its child's servers: the servers' own sockets are
  // not of the name.
  EXPECT_EQ(got.size(), 3u) << ::testing::PrintToString(got) << (*game)->Output();
}

// A short watch that needs 30 packets of a flow: the table poll cannot give
// them in 3 s at twice a second, and says so at once; polled often enough
// it can, and the watch runs.
TEST_F(LinuxTrace, AWatchTheTablePollCannotServeSaysSo) {
  struct Case {
    Duration interval, window;
    bool refused;
  };
  for (const Case& c : {Case{500ms, 3s, true}, Case{10ms, 1s, false}}) {
    SetTraceSource(NewPollSource({.lock_dir = dir_.string(), .interval = c.interval}));
    auto r = Watch(Context::Background(), "no-such-program", c.window, 30);
    ASSERT_FALSE(r);
    if (c.refused) {
      EXPECT_EQ(r.error().Code(), Errc::Unsupported) << r.error().Text();
      EXPECT_NE(r.error().Text().find("30 packets"), std::string::npos) << r.error().Text();
    } else {
      EXPECT_TRUE(IsNoRunningProcess(r.error())) << r.error().Text();
    }
  }
}

TEST_F(LinuxTrace, NameHeldByAnotherCopy) {
  // Another copy of the program: a second source over the same lock folder.
  auto other = NewPollSource({.lock_dir = dir_.string()});
  auto run = other->Start(traceSessionNames[learnSlot], learnSlot);
  ASSERT_TRUE(run) << run.error().Text();
  auto s = startSession(learnSlot, [](packet) {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), Errc::Exists);
  EXPECT_NE(s.error().Text().find(Cat("process ", getpid())), std::string::npos) << s.error().Text();
  // The other slot's name is free.
  auto t = startSession(trafficSlot, [](packet) {});
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_TRUE((*t)->stop());
  // Once the other copy ends its session, the name is ours.
  run->reset();
  s = startSession(learnSlot, [](packet) {});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE((*s)->stop());
}

// The lock folder may sit in /tmp, where anyone can make a folder or a link
// first: only a folder of our own, closed to others, is used, and the lock
// file is never reached through a link.
TEST_F(LinuxTrace, LockOnlyInAFolderOfOurOwnAndNeverThroughALink) {
  namespace fs = std::filesystem;
  fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "someone else's"; }
  fs::path good = dir_ / "good";
  fs::create_directory(good);
  fs::permissions(good, fs::perms::owner_all);
  fs::create_symlink(victim, good / "Velmo-Learn.lock");
  fs::path open = dir_ / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::path theirs = dir_ / "theirs";
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms::owner_all);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  fs::path link = dir_ / "link";
  fs::create_directory_symlink(theirs, link);
  for (const fs::path& d : {good, open, theirs, link}) {
    auto run = NewPollSource({.lock_dir = d.string()})->Start(traceSessionNames[learnSlot], learnSlot);
    EXPECT_FALSE(run) << d;
    if (!run) {
      EXPECT_EQ(run.error().Code(), Errc::Invalid) << run.error().Text();
    }
  }
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "someone else's");
  for (const fs::path& d : {open, theirs}) EXPECT_FALSE(fs::exists(d / "Velmo-Learn.lock")) << d;
}

}  // namespace
}  // namespace velmo::learn
