// The main screen of the real App end to end, in the simulator's client
// namespace against the simulated service (tools/velmo-sim, scenario.json):
// a browser and a chat app, stand-ins started from copies of this program
// named chrome.exe and Discord.exe, are found running in the add window and
// added; the power switch starts one session in split mode that carries the
// browser whole and the chat app by its prefixes, while this program's own
// flows go direct; the first edge goes silent and the service hands the
// failover another tunnel address, so the session ends and the watcher starts
// it again; the power switch turns it off and leaves the routes, the rules
// and the adapters as they were.
//
// Started without the simulator, the program starts one with itself as the
// command, so that it runs inside the client namespace; without root it skips.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/core/app.h"
#include "desktop/core/testutil.h"
#include "desktop/live/live.h"
#include "desktop/main/live_main.h"
#include "desktop/live/plugs.h"
#include "desktop/main/add.h"
#include "desktop/main/items.h"
#include "desktop/main/ops.h"
#include "base/strings.h"
#include "simctl.h"
#include "testing/netns.h"

namespace velmo::e2e {
namespace {

using namespace std::chrono_literals;

// A server of a game the session does not carry (on every edge and in the
// hub), the chat app's server (its prefix is in the connect reply), and a
// server of the internet (in the hub only).
const AddrPort kOther = *AddrPort::Parse("198.19.9.10:27015");
const AddrPort kChat = *AddrPort::Parse("198.19.5.10:50001");
const AddrPort kInternet = *AddrPort::Parse("203.0.113.80:8080");
const IPAddr kClientDirect = *IPAddr::Parse("198.18.0.2");
const Prefix kPool = *Prefix::Parse("10.77.0.0/24");
const std::string kBrowser = "chrome.exe", kChatExe = "Discord.exe";

using desktop::testutil::TempDir;

std::string Ip(const std::vector<std::string>& args) {
  auto r = testing::RunOk([&] {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }());
  return r ? *r : "";
}

// The IPv6 routes without the local routes of link-local addresses: the
// kernel gives the namespace's link its own a moment after the link comes
// up, whenever that is, and nothing of ours adds or removes them.
std::string Routes6() {
  std::string out;
  std::string all = Ip({"-6", "route", "show", "table", "all"});
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\n', at);
    end = end == std::string::npos ? all.size() : end + 1;
    std::string_view line(all.data() + at, end - at);
    if (!line.starts_with("local fe80:")) out += line;
    at = end;
  }
  return out;
}

// Every route of every table, the policy rules and the interfaces' names.
std::string Network() {
  std::string links;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) links += e.path().filename().string() + " ";
  return Cat("routes4:\n", Ip({"-4", "route", "show", "table", "all"}), "routes6:\n", Routes6(), "rules4:\n",
             Ip({"-4", "rule", "show"}), "rules6:\n",
             Ip({"-6", "rule", "show"}), "links: ", links, "\n");
}

// The main screen's state as the page reads it off the view.
std::string StateOf(const desktop::MainView& v) {
  if (!v.On) return "off";
  if (v.Busy == "play") return "yielded";
  if (!v.Busy.empty()) return v.Busy;  // starting, stopping, changing
  if (!v.EdgeID.empty()) return "running";
  return "waiting";
}

struct MainE2E : ::testing::Test {
  void SetUp() override {
    api = std::getenv("VELMO_SIM_API") ? std::getenv("VELMO_SIM_API") : "";
    if (api.empty()) GTEST_SKIP() << "needs root and ip netns (runs inside velmo-sim)";
    sim = std::make_unique<Sim>(api);
    ASSERT_TRUE(sim->Reset());
    for (const std::string& name : {kBrowser, kChatExe}) {
      std::string path = (std::filesystem::path(dir.Path()) / name).string();
      std::filesystem::copy_file("/proc/self/exe", path, std::filesystem::copy_options::overwrite_existing);
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    desktop::Options o =
        desktop::testutil::SystemOptions((std::filesystem::path(dir.Path()) / "state").string(), api, "app");
    // The main screen and the live session joined as the program joins them.
    desktop::InstallMainHooks(o.env.hooks, desktop::liveMainParts());
    auto live = std::make_shared<desktop::LiveEnv>();
    live->detectHome = [](const IPAddr&) { return desktop::HomeLink{.link = "ethernet"}; };
    live->raisePriority = []() -> Result<std::function<void()>> { return std::function<void()>([] {}); };
    desktop::plugMainScreen(*live);
    desktop::plugAdaptive(*live);
    o.env.live = live;
    auto a = desktop::App::New(std::move(o));
    ASSERT_TRUE(a) << a.error().Text();
    app = std::move(*a);
  }
  void TearDown() override {
    if (app) app->Shutdown();
  }

  std::string Exe(const std::string& name) const { return (std::filesystem::path(dir.Path()) / name).string(); }

  // What the server saw of a UDP flow that the named stand-in sends.
  std::optional<AddrPort> SeenFrom(const std::string& name, const AddrPort& target) {
    auto r = testing::Run({Exe(name), "--seen", target.ToString()}, 20s);
    if (!r || r->status != 0) return std::nullopt;
    auto at = r->output.find("seen ");
    if (at == std::string::npos) return std::nullopt;
    auto end = r->output.find('\n', at);
    auto a = AddrPort::Parse(r->output.substr(at + 5, end - at - 5));
    return a ? std::optional<AddrPort>(*a) : std::nullopt;
  }
  static bool Through(const std::optional<AddrPort>& seen) { return seen && kPool.Contains(seen->Addr()); }
  static bool Direct(const std::optional<AddrPort>& seen) { return seen && seen->Addr() == kClientDirect; }

  // The browser's and the chat app's flows go through the tunnel, this
  // program's own to the same server and to the internet go direct.
  void ExpectSplit(const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(Through(SeenFrom(kBrowser, kOther)));
    EXPECT_TRUE(Through(SeenFrom(kChatExe, kChat)));
    EXPECT_TRUE(Direct(EchoSeen(kOther)));
    EXPECT_TRUE(Direct(EchoSeen(kInternet)));
  }

  // One poll of the main view, keeping the states it went through and the
  // one-shot notices.
  desktop::MainView Poll() {
    desktop::MainView v = desktop::MainStateView(*app);
    std::string s = StateOf(v);
    if (states.empty() || states.back() != s) states.push_back(s);
    if (!v.Ended.empty()) ended.push_back(v.Ended);
    return v;
  }
  std::string States() const {
    std::string out;
    for (const auto& s : states) out += (out.empty() ? "" : " → ") + s;
    return out;
  }

  std::string api;
  std::unique_ptr<Sim> sim;
  TempDir dir;
  std::unique_ptr<desktop::App> app;
  std::vector<std::string> states, ended;
};

const desktop::MainCandidate* Row(const std::vector<desktop::MainCandidate>& rows, const std::string& id) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const desktop::MainCandidate& c) { return c.ID == id; });
  return it == rows.end() ? nullptr : &*it;
}

TEST_F(MainE2E, ABrowserAndAChatAppGoThroughOneSessionThatTheWatcherBringsBack) {
  ASSERT_TRUE(app->RequestCode("main@velmo.test"));
  auto acc = app->Login("main@velmo.test", "123456");
  ASSERT_TRUE(acc) << acc.error().Text();

  // The add window finds the two programs running.
  auto browser = testing::Process::Start({Exe(kBrowser), "--idle", "150"});
  ASSERT_TRUE(browser) << browser.error().Text();
  auto chat = testing::Process::Start({Exe(kChatExe), "--idle", "150"});
  ASSERT_TRUE(chat) << chat.error().Text();
  std::vector<desktop::MainCandidate> web, chats;
  ASSERT_TRUE(Eventually([&] {
    auto w = desktop::MainCandidates(*app, "web");
    auto c = desktop::MainCandidates(*app, "chat");
    if (!w || !c) return false;
    web = *w;
    chats = *c;
    return Row(web, "web-chrome") && Row(web, "web-chrome")->Running && Row(chats, "discord") &&
           Row(chats, "discord")->Running;
  }, 10s, 100ms));
  EXPECT_EQ(chats.front().ID, "discord") << "a running chat app comes first";
  ASSERT_TRUE(desktop::MainAdd(*app, "web-chrome", "", ""));
  auto added = desktop::MainAdd(*app, "discord", "", "");
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_FALSE(added->On);
  ASSERT_EQ(added->Entries.size(), 2u);
  EXPECT_TRUE(Row(*desktop::MainCandidates(*app, "web"), "web-chrome")->Added);

  const std::string before = Network();
  ASSERT_TRUE(Direct(SeenFrom(kBrowser, kOther)));

  auto on = desktop::MainPower(*app, true);
  ASSERT_TRUE(on) << on.error().Text();
  desktop::MainView v = Poll();
  EXPECT_TRUE(v.On);
  EXPECT_TRUE(v.Split);
  EXPECT_EQ(v.EdgeID, "ams1");
  EXPECT_EQ(v.Edge, "Amsterdam");
  for (const auto& e : v.Entries) EXPECT_EQ(e.State, "live") << e.ID;
  desktop::LiveView lv = desktop::Live(*app);
  ASSERT_TRUE(lv.Running);
  // One app route for the programs and one for the chat app.
  ASSERT_EQ(lv.Apps.size(), 2u);
  EXPECT_EQ(lv.Apps[0].Game, "programs");
  EXPECT_EQ(lv.Apps[1].Game, "discord");
  EXPECT_TRUE(std::filesystem::exists("/sys/class/net/Velmo"));
  ExpectSplit("the first session");

  // The edge goes silent and the failover is refused the device's address:
  // the service ended the session, the watcher starts the next one.
  ASSERT_TRUE(sim->Script(R"({"path":"/v1/connect","when":"failover","readdress":"10.77.0.200/24"})"));
  ASSERT_TRUE(sim->SetGate("ams1", "all", true));
  bool back = Eventually([&] {
    Poll();
    return states.size() >= 4 && states.back() == "running";
  }, 45s, 20ms);
  ASSERT_TRUE(back) << States();
  EXPECT_EQ(States(), "running → waiting → starting → running");
  EXPECT_EQ(ended, std::vector<std::string>{"readdressed"});
  v = Poll();
  EXPECT_TRUE(v.On);
  EXPECT_EQ(v.EdgeID, "waw1");
  EXPECT_TRUE(v.Split);
  {
    std::lock_guard lk(app->mainMu);
    EXPECT_EQ(desktop::mainOf(*app).restarts, 1);
  }
  ExpectSplit("the session the watcher brought back");

  auto off = desktop::MainPower(*app, false);
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_FALSE(off->On);
  EXPECT_FALSE(desktop::Live(*app).Running);
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/Velmo"));
  EXPECT_EQ(Network(), before) << "the network differs after the main screen went off";
  EXPECT_TRUE(Direct(SeenFrom(kBrowser, kOther)));
  EXPECT_TRUE(Direct(SeenFrom(kChatExe, kChat)));
}

// A minute into the session adaptive routing asks the service again for the
// routes nobody used (here the idle chat app's). The programs' route has no
// prefixes by which the tracker could count the browser's packets, yet the
// browser runs: the refresh names it as in use, and after the refresh the
// browser's flows still go through the tunnel and this program's direct.
TEST_F(MainE2E, TheMinutesRefreshKeepsTheProgramsRouteAndTheSplit) {
  ASSERT_TRUE(app->RequestCode("refresh@velmo.test"));
  ASSERT_TRUE(app->Login("refresh@velmo.test", "123456"));
  auto browser = testing::Process::Start({Exe(kBrowser), "--idle", "150"});
  ASSERT_TRUE(browser) << browser.error().Text();
  ASSERT_TRUE(desktop::MainAdd(*app, "web-chrome", "", ""));
  ASSERT_TRUE(desktop::MainAdd(*app, "discord", "", ""));
  std::uint64_t mark = sim->LastSeq();
  auto on = desktop::MainPower(*app, true);
  ASSERT_TRUE(on) << on.error().Text();
  ASSERT_TRUE(on->Split);

  nlohmann::json refresh;
  bool asked = Eventually([&] {
    auto reqs = sim->Requests(mark);
    if (!reqs) return false;
    for (const auto& r : *reqs) {
      if (r.path != "/v1/connect") continue;
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (body.is_object() && body.value("refresh", false)) {
        refresh = body;
        return true;
      }
    }
    return false;
  }, 90s, 500ms);
  ASSERT_TRUE(asked) << "no refresh came";
  const nlohmann::json keep = refresh.value("keep", nlohmann::json::array());  // left out when empty
  bool keptPrograms = false, keptChat = false;
  for (const auto& t : keep) {
    keptPrograms |= t.value("game", "") == "programs" && t.value("region", "") == "split";
    keptChat |= t.value("game", "") == "discord";
  }
  EXPECT_TRUE(keptPrograms) << keep.dump();
  EXPECT_FALSE(keptChat) << keep.dump();

  // The reply came back and was applied: the same two routes, the same split.
  ASSERT_TRUE(Eventually([&] {
    auto reqs = sim->Requests(mark);
    if (!reqs) return false;
    int connects = 0;
    for (const auto& r : *reqs) connects += r.path == "/v1/connect" && r.status == 200;
    return connects >= 2;
  }, 60s));
  std::this_thread::sleep_for(1s);
  desktop::LiveView lv = desktop::Live(*app);
  ASSERT_TRUE(lv.Running);
  ASSERT_EQ(lv.Apps.size(), 2u);
  EXPECT_EQ(lv.Apps[0].Game, "programs");
  EXPECT_TRUE(Through(SeenFrom(kBrowser, kOther)));
  EXPECT_TRUE(Direct(EchoSeen(kOther)));
  ASSERT_TRUE(desktop::MainPower(*app, false));
}

}  // namespace
}  // namespace velmo::e2e

int main(int argc, char** argv) {
  // A stand-in program: report what the server saw of its UDP flow.
  if (argc == 3 && std::string(argv[1]) == "--seen") {
    auto target = velmo::AddrPort::Parse(argv[2]);
    if (!target) return 2;
    auto seen = velmo::e2e::EchoSeen(*target);
    if (!seen) return 1;
    std::printf("seen %s\n", seen->ToString().c_str());
    return 0;
  }
  // A stand-in program that runs until it is ended (or the seconds pass, or
  // its parent goes).
  if (argc == 3 && std::string(argv[1]) == "--idle") {
    const pid_t parent = ::getppid();
    for (int i = 0; i < std::atoi(argv[2]) * 10 && ::getppid() == parent; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
  }
  if (!std::getenv("VELMO_SIM_API") && velmo::testing::CanUseNetns()) {
    return velmo::e2e::RunInsideSim(VELMO_SIM_PATH, VELMO_E2E_SCENARIO, argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
