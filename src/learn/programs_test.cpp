/*
 * Tests the program views against fakes: a fake system supplies processes and sockets, a fake
 * ProgramInfo supplies paths, descriptions and services, and a fake trace source supplies packets.
 * The fixture installs the three before each of its tests and removes them afterwards, because
 * they are set for the whole package. Candidates and Talkers run through these fakes, while the
 * text helpers (withoutExtension, busiest, desktopEntryName, serviceOfCgroup) are called directly
 * with literal input.
 */
#include "learn/programs.h"

#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>

#include "base/json.h"
#include "base/strings.h"
#include "learn/fake_trace.h"
#include "learn/system.h"
#include "learn/watch.h"

namespace velmo::learn {
namespace {

using namespace std::chrono_literals;

// Answers from plain maps without a lock, so a test must fill them before it starts a thread that
// reads them.
class FakeInfo final : public ProgramInfo {
 public:
  std::string ImagePath(std::uint32_t pid) override { return paths.contains(pid) ? paths[pid] : ""; }
  bool InUserSession(std::uint32_t pid) override { return !system.contains(pid); }
  std::string OwnExe() override { return "velmo"; }
  std::string SystemFolder() override { return folder; }
  std::string Description(const std::string& path) override {
    return descriptions.contains(path) ? descriptions[path] : "";
  }
  std::unordered_map<std::uint32_t, std::vector<std::string>> Services() override { return services; }

  std::unordered_map<std::uint32_t, std::string> paths;
  // Process ids outside a user session; an id that is not listed counts as inside one.
  std::unordered_set<std::uint32_t> system;
  std::string folder;
  std::unordered_map<std::string, std::string> descriptions;
  std::unordered_map<std::uint32_t, std::vector<std::string>> services;
};

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSystem(sys);
    SetProgramInfo(info);
    SetTraceSource(src);
  }
  void TearDown() override {
    // A null system makes the next CurrentSystem call build the platform's own, so this fake does
    // not reach later tests.
    SetSystem(nullptr);
    SetProgramInfo(nullptr);
    SetTraceSource(nullptr);
  }
  // The parse result is dereferenced unchecked, so local must be a valid address with a port. The
  // empty last field leaves the socket unconnected.
  static UDPRow Udp(std::uint32_t pid, const char* local) { return {*AddrPort::Parse(local), pid, {}}; }
  static TCPRow Tcp(std::uint32_t pid, const char* remote, std::uint32_t state = kTCPEstablished) {
    return {state, *AddrPort::Parse("192.168.1.2:50000"), *AddrPort::Parse(remote), pid};
  }

  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  std::shared_ptr<FakeInfo> info = std::make_shared<FakeInfo>();
  std::shared_ptr<FakeTraceSource> src = std::make_shared<FakeTraceSource>();
};

TEST_F(Programs, CandidatesCountFilterAndOrder) {
  info->folder = "c:\\windows";
  sys->AddProcess(4, 0, "System");             // too low an id
  sys->AddProcess(10, 1, "Game.exe");          // loopback UDP counts
  sys->AddProcess(11, 1, "GAME.EXE");          // joins the row of 10
  sys->AddProcess(12, 1, "chat.exe");          // private TCP only: none
  sys->AddProcess(13, 1, "Svchost.exe");       // ignored
  sys->AddProcess(14, 1, "velmo");             // this program
  sys->AddProcess(15, 1, "daemon");            // not in a user session
  sys->AddProcess(16, 1, "tool.exe");          // under the system folder
  sys->AddProcess(17, 1, "Browser.exe");       // description of blanks
  sys->AddProcess(18, 1, "voice.app.exe");     // description
  sys->AddProcess(19, 1, "idle-listener");     // nothing open
  info->paths = {{16, "C:\\Windows\\tool.exe"}, {17, "/opt/b/Browser.exe"}, {18, "/opt/v/voice.app.exe"}};
  info->descriptions = {{"/opt/b/Browser.exe", "   "}, {"/opt/v/voice.app.exe", "  Voice Chat "}};
  info->system = {15};
  // game.exe gets its two UDP endpoints from processes 10 and 11, whose names differ only in case;
  // the loopback one counts too.
  sys->SetUDP({Udp(4, "0.0.0.0:1"), Udp(10, "127.0.0.1:5000"), Udp(11, "0.0.0.0:5001"), Udp(13, "0.0.0.0:2"),
               Udp(14, "0.0.0.0:3"), Udp(15, "0.0.0.0:4"), Udp(16, "0.0.0.0:6"), Udp(18, "0.0.0.0:7")});
  // Public, established connections count: 12 has a private peer, the second row of 17 is in state
  // 2, and the second row of 18 is private. That leaves one each for 11, 17 and 18.
  sys->SetTCP({Tcp(11, "8.8.8.8:443"), Tcp(12, "10.0.0.5:443"), Tcp(17, "1.1.1.1:443"),
               Tcp(17, "9.9.9.9:443", 2), Tcp(18, "8.8.4.4:80"), Tcp(18, "192.168.1.1:80")});

  auto got = Candidates();
  ASSERT_EQ(got.size(), 3u) << got.size();
  // Folded because the row may carry the spelling of either process, depending on which is met
  // first.
  EXPECT_EQ(foldCase(got[0].Exe), "game.exe");
  EXPECT_EQ(got[0].Name, withoutExtension(got[0].Exe));
  EXPECT_EQ(got[0].UDP, 2);
  EXPECT_EQ(got[0].TCP, 1);
  // The rows are expected with 3, 2 and 1 sockets in turn. The description loses its outer blanks,
  // and one of blanks alone falls back to the name without its extension.
  EXPECT_EQ(got[1], (Candidate{"voice.app.exe", "Voice Chat", 1, 1}));
  EXPECT_EQ(got[2], (Candidate{"Browser.exe", "Browser", 0, 1}));
  EXPECT_EQ(ToJSON(got[2]), R"({"exe":"Browser.exe","name":"Browser","udp":0,"tcp":1})");
}

TEST_F(Programs, SystemFolderSkipsOnlyUntilARowExists) {
  info->folder = "c:\\windows";
  sys->AddProcess(20, 1, "tool.exe");
  sys->AddProcess(21, 1, "tool.exe");
  info->paths = {{20, "C:\\Windows\\tool.exe"}, {21, "D:\\Tools\\tool.exe"}};
  sys->SetUDP({Udp(20, "0.0.0.0:1"), Udp(21, "0.0.0.0:2")});
  // Whichever process is met first: the one outside the folder makes the row;
  // the one inside joins it only when met after.
  auto got = Candidates();
  ASSERT_EQ(got.size(), 1u);
  // Meeting 21 first gives 2, since 20 then joins its row; meeting 20 first skips it and gives 1.
  EXPECT_GE(got[0].UDP, 1);
}

// Just the last dot after the last separator of either kind starts an extension, so the dot in
// "dir.d" is left alone and ".hidden" becomes empty.
TEST(WithoutExtension, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"game.exe", "game"}, {"a.b.exe", "a.b"}, {"game", "game"}, {"dir.d/game", "dir.d/game"},
               {"dir.d\\game", "dir.d\\game"}, {".hidden", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(withoutExtension(c.in), c.out) << c.in;
}

TEST(Busiest, DropsMergesAndSorts) {
  std::vector<Talker> rows = {
      {"a.exe", "Alpha", 10, 0},    {"quiet.exe", "Quiet", 0, 0}, {"b.exe", "Beta", 5, 5},
      {"A2.EXE", "alpha", 3, 3},    {"skip.exe", "Skip", 100, 0}, {"skip2.exe", "Skip2", 50, 0},
      {"c.exe", "Gamma", 16, 0},
  };
  // "skip2" without its extension excludes nothing.
  auto got = busiest(rows, {"SKIP.exe", "skip2"});
  // The Alpha rows merge by name without regard to case, 10+3 down and 0+3 up, and keep the first
  // row's spelling. Totals then fall 50, 16, 16, 10, with Alpha ahead of Gamma on the tie. Quiet
  // has no traffic and is dropped, and "SKIP.exe" excludes skip.exe despite its case.
  std::vector<Talker> want = {{"skip2.exe", "Skip2", 50, 0},
                              {"a.exe", "Alpha", 13, 3},
                              {"c.exe", "Gamma", 16, 0},
                              {"b.exe", "Beta", 5, 5}};
  EXPECT_EQ(got, want);
}

// Talkers blocks for its whole window, so it runs on a thread with 60 seconds to spare while the
// test feeds packets and then cancels.
TEST_F(Programs, TalkersCountsPerProgramUntilCancelled) {
  sys->AddProcess(30, 1, "game.exe");
  sys->AddProcess(31, 1, "svchost.exe");
  sys->AddProcess(32, 1, "svchost.exe");
  sys->AddProcess(33, 1, "svchost.exe");
  sys->AddProcess(34, 1, "svchost.exe");
  sys->AddProcess(35, 1, "player.exe");
  info->services = {{31, {"wuauserv"}}, {32, {"Dnscache", "BITS"}}};
  info->paths = {{35, "/opt/p/player.exe"}, {33, "/sys/svchost.exe"}};
  info->descriptions = {{"/opt/p/player.exe", "Media Player"}, {"/sys/svchost.exe", "Host Process"}};

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Written by the thread and read here only after join, so it needs no lock. The starting failure
  // would show if the call never stored a result.
  Result<std::pair<std::vector<Talker>, Error>> got = Fail(Errc::Unknown, "not run");
  std::thread t([&, c = ctx] { got = Talkers(c, 60s, {}); });
  const std::string name{traceSessionNames[trafficSlot]};
  auto send = [&](std::uint32_t pid, std::uint32_t size, bool recv, std::uint32_t header = 0) {
    packet p{pid, header, "udp", IPAddr::V4(8, 8, 8, 8), IPAddr::V4(192, 168, 1, 2), 53, 5000, size, recv};
    // The trace opens on the other thread, so a refused packet is tried again, up to 400 times 5
    // ms apart, about 2 seconds of waiting.
    for (int i = 0; i < 400 && !src->EmitPacket(name, p); ++i) std::this_thread::sleep_for(5ms);
  };
  send(30, 1000, true);
  send(30, 200, false);
  send(31, 50, true);
  send(32, 70, false);
  send(33, 10, true);
  send(34, 5, true);
  send(0, 40, true, 35);   // the header's process when the payload has none
  send(99, 30, false);     // ended during the window
  cancel();
  t.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->second.Is(Errc::Cancelled)) << got->second.Text();
  // Totals fall 1200, 120, 40, 30, 15. Processes 31 and 32 host update services and share one row,
  // 50 down and 70 up. Processes 33 and 34 have no services listed and form the plain svchost row,
  // 10+5, where the description "Host Process" is not used. The unknown process 99 is counted as
  // System.
  std::vector<Talker> want = {{"game.exe", "game", 1000, 200},
                              {"svchost.exe", std::string(kUpdatesName), 50, 70},
                              {"player.exe", "Media Player", 40, 0},
                              {"System", "System", 0, 30},
                              {"svchost.exe", "svchost", 15, 0}};
  // Rows of one program merge whichever process came first; compare totals.
  ASSERT_EQ(got->first.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got->first[i].Name, want[i].Name) << i;
    EXPECT_EQ(got->first[i].Down + got->first[i].Up, want[i].Down + want[i].Up) << i;
  }
}

// A trace that cannot start fails the whole Result, whereas a cancelled window still succeeds and
// carries its error beside the rows.
TEST_F(Programs, TalkersTraceStartFails) {
  src->FailStarts({Error(Errc::Permission, "StartTrace: access denied")});
  auto got = Talkers(Context::Background(), 10ms, {});
  ASSERT_FALSE(got);
}

TEST(DesktopEntryName, Table) {
  const char* entry =
      "# comment\n[Desktop Entry]\nType=Application\nName=Steam\nName[ru]=Стим\n"
      "Exec=/usr/games/steam %U\n[Desktop Action X]\nName=Other\nExec=other\n";
  // The plain Name is taken, not the localised one, and the "%U" argument plays no part in the
  // match.
  EXPECT_EQ(desktopEntryName(entry, "/usr/games/steam"), "Steam");
  EXPECT_EQ(desktopEntryName(entry, "/usr/bin/steam"), "");  // a path must match whole
  EXPECT_EQ(desktopEntryName(entry, "/usr/bin/other"), "");  // not the main group
  const char* bare = "[Desktop Entry]\nName=Quoted\nExec=\"my tool\" --x\nTryExec=tool\n";
  // A command without a directory is compared with the file name alone. Quotes keep "my tool" as
  // one word, and TryExec can match where Exec does not.
  EXPECT_EQ(desktopEntryName(bare, "/opt/x/my tool"), "Quoted");
  EXPECT_EQ(desktopEntryName(bare, "/opt/x/tool"), "Quoted");
  EXPECT_EQ(desktopEntryName(bare, "/opt/x/tools"), "");
  EXPECT_EQ(desktopEntryName("", "/x"), "");
}

// The "0::" line wins over numbered ones, which serve when it is absent. A scope nested below a
// service still yields that service, and a bare ".service" yields nothing.
TEST(ServiceOfCgroup, Table) {
  EXPECT_EQ(serviceOfCgroup("0::/system.slice/systemd-resolved.service\n"), "systemd-resolved");
  EXPECT_EQ(serviceOfCgroup("0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.scope\n"), "user@1000");
  EXPECT_EQ(serviceOfCgroup("12:pids:/system.slice/cron.service\n0::/system.slice/ssh.service\n"), "ssh");
  EXPECT_EQ(serviceOfCgroup("1:name=systemd:/system.slice/cron.service\n"), "cron");
  EXPECT_EQ(serviceOfCgroup("0::/\n"), "");
  EXPECT_EQ(serviceOfCgroup("0::/system.slice/.service\ngarbage\n"), "");
}

}  // namespace
}  // namespace velmo::learn
