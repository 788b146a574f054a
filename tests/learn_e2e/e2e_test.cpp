// The learn-a-game flow end to end: the program's page operations run in the
// simulator's client namespace against the simulated service
// (tools/velmo-sim, scenario.json), while a real program started under a
// game's process name talks UDP and TCP to a game server that the simulator
// hosts; the Linux trace follows it.
//
// Started without the simulator, the program starts one with itself as the
// command, so that it runs inside the client namespace; without root it skips.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/strings.h"
#include "learn/bpftrace_linux.h"
#include "learn/trace.h"
#include "simctl.h"
#include "testing/netns.h"
#include "velmo/app.h"

namespace velmo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The scenario's game server; the hub answers its UDP echo, the test adds a
// TCP listener on the same address.
const std::string kServerUDP = "203.0.113.10:27015";
const std::string kServerTCP = "203.0.113.10:27016";

// A game: one connected UDP socket sending all the time, one TCP connection
// kept open and written to.
constexpr const char* kGame = R"(
import socket, time
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.connect(("203.0.113.10", 27015))
t = None
while True:
    if t is None:
        try: t = socket.create_connection(("203.0.113.10", 27016), 1)
        except OSError: t = None
    for s in (u, t):
        try:
            if s is not None: s.send(b"ping")
        except OSError: pass
    time.sleep(0.02)
)";

constexpr const char* kTCPServer = R"(
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("203.0.113.10", 27016))
s.listen()
held = []
while True:
    c, _ = s.accept()
    held.append(c)
)";

constexpr const char* kQuiet = "import time\nwhile True: time.sleep(1)\n";

bool InsideSim() { return std::getenv("VELMO_SIM_API") != nullptr; }

// The programs' names carry this run's process id: the trace sees every
// namespace, so another test's or run's programs must never share a name.
std::string Tag() { return Cat(::getpid() % 100000); }

// The simulator's hub namespace, where the game servers live.
std::string HubNetns() {
  std::string client = std::getenv("VELMO_SIM_NETNS");
  return client.substr(0, client.rfind('-')) + "-hub";
}

class LearnE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InsideSim()) GTEST_SKIP() << "runs inside velmo-sim (as root)";
    dir_ = fs::temp_directory_path() / velmo::testing::UniqueName("learne2e");
    fs::create_directories(dir_);
    // The real Linux kernel trace, with its session names locked in a
    // folder of this test so that other runs never meet it.
    learn::SetTraceSource(learn::NewBpfSource({.lock_dir = (dir_ / "locks").string()}));
    auto host = startup::NewApp(startup::AppOptions{std::getenv("VELMO_SIM_API"), "1.0.0",
                                                    startup::Paths{(dir_ / "app").string()}, false, "app"});
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
    for (auto& op : host_->Operations()) ops_.emplace(op.name, op);
    sim_ = std::make_unique<Sim>(std::getenv("VELMO_SIM_API"));
    ASSERT_TRUE(sim_->Reset());
    since_ = sim_->LastSeq();
    ASSERT_EQ(Call("RequestCode", R"(["player@example.com"])"), "null");
    ASSERT_NE(Call("Login", R"(["player@example.com","123456"])"), "null");
  }
  void TearDown() override {
    game_.reset();
    server_.reset();
    if (host_) host_->Shutdown();
    host_.reset();
    learn::SetTraceSource(nullptr);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A page operation; a rejection comes back as "!code|message".
  std::string Call(const std::string& name, const std::string& args) {
    auto it = ops_.find(name);
    if (it == ops_.end()) return "!missing " + name;
    auto r = it->second.call(args);
    return r ? *r : "!" + r.error();
  }
  json State() { return json::parse(Call("LearnState", "[]")); }
  // The catalogue game of this id as the games screen gets it; null if none.
  json GameOf(const std::string& id) {
    std::string out = Call("Games", "[]");
    EXPECT_FALSE(out.starts_with("!")) << out;
    if (out.starts_with("!")) return nullptr;
    json all = json::parse(out);
    for (const auto& g : all["games"])
      if (g["id"] == id) return g;
    return nullptr;
  }

  // Starts a copy of python3 named exe running script in the client namespace.
  void StartGame(const std::string& exe, const char* script) {
    fs::path p = dir_ / exe;
    fs::create_symlink("/usr/bin/python3", p);
    auto g = velmo::testing::Process::Start({p.string(), "-c", script});
    ASSERT_TRUE(g) << g.error().Text();
    game_ = std::move(*g);
  }
  void StartTCPServer() {
    auto s = velmo::testing::Process::Start({"ip", "netns", "exec", HubNetns(), "python3", "-c", kTCPServer});
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }

  // Polls the state as the page does until the job ends; every view seen
  // goes to seen.
  json Follow(std::vector<json>* seen = nullptr) {
    json v;
    for (int i = 0; i < 1200; ++i) {
      v = State();
      if (seen) seen->push_back(v);
      std::string s = v["state"];
      if (s == "done" || s == "error" || s.empty()) return v;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the job did not end: " << v.dump();
    return v;
  }

  // The bodies of the learn requests the simulator received.
  std::vector<json> LearnRequests() {
    std::vector<json> out;
    auto all = sim_->Requests(since_);
    EXPECT_TRUE(all) << all.error().Text();
    if (all)
      for (const auto& r : *all)
        if (r.method == "POST" && r.path == "/v1/learn") out.push_back(json::parse(r.body));
    return out;
  }

  fs::path dir_;
  std::unique_ptr<startup::AppHost> host_;
  std::map<std::string, shell::Operation> ops_;
  std::unique_ptr<Sim> sim_;
  std::uint64_t since_ = 0;
  std::unique_ptr<velmo::testing::Process> game_, server_;
};

TEST_F(LearnE2E, AGameIsLearnedAndTheExitsMeasured) {
  StartTCPServer();
  const std::string exe = Cat("Game", Tag(), ".exe"), id = Cat("learned-game", Tag());
  StartGame(exe, kGame);

  // The program list shows the game with its sockets once it talks.
  json mine;
  ASSERT_TRUE(Eventually(
      [&] {
        json all = json::parse(Call("LearnProcesses", "[]"));
        for (const auto& p : all)
          if (p["exe"] == exe && p["udp"].get<int>() >= 1 && p["tcp"].get<int>() >= 1) mine = p;
        return !mine.is_null();
      },
      10s, 200ms))
      << Call("LearnProcesses", "[]") << game_->Output() << server_->Output();
  // (Its name is the description of the image behind it: python's here.)

  // The catalogue is read (and kept) before: the learned game is not in it.
  EXPECT_TRUE(GameOf(id).is_null());

  ASSERT_EQ(Call("LearnStart", json::array({" " + exe + " ", "My Game", "game"}).dump()), "null");
  std::vector<json> seen;
  json v = Follow(&seen);
  ASSERT_EQ(v["state"], "done") << v.dump() << game_->Output();

  // The service got both servers, as the trace saw them.
  auto reqs = LearnRequests();
  ASSERT_EQ(reqs.size(), 1u);
  const json& req = reqs[0];
  EXPECT_EQ(req["process"], exe);
  EXPECT_EQ(req["name"], "My Game");
  EXPECT_EQ(req["kind"], "game");
  EXPECT_EQ(req.value("live", false), false);
  std::set<std::string> targets;
  for (const auto& t : req["targets"]) targets.insert(Cat(t["addr"].get<std::string>(), "/", t["proto"].get<std::string>()));
  EXPECT_EQ(targets, (std::set<std::string>{kServerUDP + "/udp", kServerTCP + "/tcp"})) << req.dump();

  // The rows: the game's UDP server first; the TCP one shown as a launcher
  // or site, though it was sent.
  ASSERT_EQ(v["found"].size(), 2u) << v.dump();
  EXPECT_EQ(v["found"][0]["addr"], kServerUDP);
  EXPECT_EQ(v["found"][0]["proto"], "UDP");
  EXPECT_EQ(v["found"][0]["skip"], false);
  EXPECT_FALSE(v["found"][0].contains("why"));
  EXPECT_EQ(v["found"][1]["addr"], kServerTCP);
  EXPECT_EQ(v["found"][1]["proto"], "TCP");
  EXPECT_EQ(v["found"][1]["skip"], true);
  EXPECT_EQ(v["found"][1]["why"], "лаунчер или сайт, не ускоряем");

  // The simulator's answer: its id and name for the game, one network, and
  // every exit measured, the first the best.
  EXPECT_EQ(v["game"], id);
  EXPECT_EQ(v["name"], "My Game");
  EXPECT_EQ(v["nets"], 1);
  EXPECT_EQ(v["best"], "ams-x");
  EXPECT_EQ(v["exits"], json::parse(R"([{"id":"ams-x","city":"Amsterdam","ms":20.0,"measured":true},
                                         {"id":"waw-x","city":"Warsaw","ms":30.0,"measured":true}])"));
  EXPECT_FALSE(v.contains("error"));

  // On the way the page saw the states in order, and the exits not yet
  // measured while the service measured them.
  std::vector<std::string> states;
  json measuring;
  for (const auto& s : seen) {
    std::string st = s["state"];
    if (states.empty() || states.back() != st) states.push_back(st);
    if (st == "measure" && measuring.is_null()) measuring = s;
  }
  std::erase(states, "send");  // too short to be seen every time
  EXPECT_EQ(states, (std::vector<std::string>{"listen", "measure", "done"}));
  ASSERT_FALSE(measuring.is_null());
  EXPECT_EQ(measuring["game"], id);
  ASSERT_EQ(measuring["exits"].size(), 2u);
  EXPECT_EQ(measuring["exits"][0]["measured"], false);

  // The status of the learned game was asked until it was ready.
  auto all = sim_->Requests(since_);
  ASSERT_TRUE(all);
  int polls = 0;
  for (const auto& r : *all) polls += r.method == "GET" && r.path == "/v1/learn/" + id;
  EXPECT_GE(polls, 2);

  // The catalogue is read again: the game is there now, with its network.
  json g = GameOf(id);
  ASSERT_FALSE(g.is_null());
  EXPECT_EQ(g["name"], "My Game");
  EXPECT_EQ(g["kind"], "game");

  // The finished job stays until it is dropped.
  EXPECT_EQ(State()["state"], "done");
  EXPECT_EQ(Call("LearnCancel", "[]"), "null");
  EXPECT_EQ(State()["state"], "");
}

// A catalogue game learned with the program the user picked: the servers are
// filed under the game's own id and the program is kept as the game's.
TEST_F(LearnE2E, ACatalogueGameIsLearnedWithThePickedProgram) {
  StartTCPServer();
  const std::string exe = Cat("Pick", Tag(), ".exe");
  StartGame(exe, kGame);
  EXPECT_EQ(Call("LearnGame", json::array({"nosuchgame", exe}).dump()),
            "!unknown_game|Этой игры больше нет в списке. Обновите список игр");
  EXPECT_EQ(Call("LearnGame", R"(["arena",""])"), "!pick_process|Запустите игру и выберите её в списке программ");
  ASSERT_EQ(Call("LearnGame", json::array({"arena", exe}).dump()), "null");
  json v = Follow();
  ASSERT_EQ(v["state"], "done") << v.dump() << game_->Output();
  EXPECT_EQ(v["game"], "arena");
  EXPECT_EQ(v["name"], "Arena");
  EXPECT_EQ(v["process"], exe);
  auto reqs = LearnRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["game"], "arena");
  EXPECT_EQ(reqs[0]["process"], exe);
  std::ifstream f(dir_ / "app" / "state.json");
  json state = json::parse(f, nullptr, false);
  EXPECT_EQ(state["settings"]["game_procs"], json({{"arena", exe}})) << state.dump();
  json g = GameOf("arena");
  ASSERT_FALSE(g.is_null()) << Call("Games", "[]");
  EXPECT_EQ(g["procs"], json::array({exe})) << g.dump();
}

TEST_F(LearnE2E, AQuietGameFailsAndNothingIsSent) {
  const std::string exe = Cat("Quiet", Tag(), ".exe");
  StartGame(exe, kQuiet);
  ASSERT_EQ(Call("LearnStart", json::array({exe, "Quiet", "app"}).dump()), "null");
  json v = Follow();
  EXPECT_EQ(v["state"], "error");
  EXPECT_EQ(v["kind"], "app");
  EXPECT_EQ(v["error"], "Игра ни с кем не обменивалась данными. Зайдите в лобби или матч и попробуйте ещё раз");
  EXPECT_EQ(v["found"], json::array());
  EXPECT_TRUE(LearnRequests().empty());
}

TEST_F(LearnE2E, ACancelWhileListeningEndsTheJobSilently) {
  StartTCPServer();
  const std::string exe = Cat("Game", Tag(), ".exe");
  StartGame(exe, kGame);
  ASSERT_EQ(Call("LearnStart", json::array({exe, "My Game", "game"}).dump()), "null");
  // Cancelled once the trace has seen the game.
  ASSERT_TRUE(Eventually([&] { return !State()["found"].empty(); }, 15s, 100ms)) << State().dump();
  EXPECT_EQ(State()["state"], "listen");
  EXPECT_EQ(Call("LearnCancel", "[]"), "null");
  EXPECT_EQ(State(), json::parse(R"({"state":"","process":"","name":"","kind":"","left":0,"found":[],"exits":[],"nets":0})"));
  // Long enough for the listening window to have ended.
  std::this_thread::sleep_for(22s);
  EXPECT_EQ(State()["state"], "");
  EXPECT_TRUE(LearnRequests().empty());
}

}  // namespace
}  // namespace velmo::e2e

int main(int argc, char** argv) {
  if (!velmo::e2e::InsideSim() && velmo::testing::CanUseNetns()) {
    return velmo::e2e::RunInsideSim(VELMO_SIM_PATH, VELMO_E2E_SCENARIO, argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
