// desktop-bench [output file]: builds the App over a 1 MiB log and a full
// state file, and times every page operation of the App's own parts against
// the fake service on 127.0.0.1. Figures go to the output file (default
// build/bench/desktop.txt) and to standard output.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "desktop/core/app.h"
#include "desktop/account/ops.h"
#include "desktop/core/operations.h"
#include "desktop/core/settings_ops.h"
#include "desktop/reports/ops.h"
#include "fakeservice/account.h"
#include "fakeservice/fakeservice.h"

using namespace velmo;
using namespace velmo::desktop;
namespace fs = std::filesystem;
using Clk = std::chrono::steady_clock;

namespace {

// Takes this process's resident memory from the VmRSS line, where stol skips the padding before
// the number and stops at the unit after it. A missing file or line gives 0.
long RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

double Ms(Clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Collects the times of one operation. Line sorts ms in place, so the call order is lost, and it
// needs at least one value, because it reads the last element. With an even count the median is
// the upper of the two middle values: of 20 calls it is ms[10], the 11th smallest.
struct Stats {
  std::vector<double> ms;
  void Add(double v) { ms.push_back(v); }
  std::string Line() {
    std::sort(ms.begin(), ms.end());
    double med = ms[ms.size() / 2], worst = ms.back();
    std::ostringstream o;
    o.precision(3);
    o << std::fixed << "median " << med << " ms, worst " << worst << " ms (" << ms.size() << " calls)";
    return o.str();
  }
};

// Fills the state with enough entries that reading and writing it costs something: 200 regions,
// 200 game processes, 64 main entries, 100 hints and a last session with two series of 90 points.
State FullState() {
  State s;
  s.Session = "session-token";
  s.Email = "player@example.test";
  s.Via = "mail";
  for (int i = 0; i < 200; ++i) s.Set.Regions[Cat("game-", i)] = "eu-central";
  for (int i = 0; i < 200; ++i) s.Set.GameProcs[Cat("game-", i)] = Cat("game", i, ".exe");
  for (int i = 0; i < 64; ++i) s.Set.Main.push_back(MainEntry{Cat("proc-app", i, ".exe"), true, "ams", Cat("App ", i), Cat("app", i, ".exe")});
  s.Set.LastGame = "cs2";
  s.Slowed = {};
  for (int i = 0; i < 100; ++i) s.Hints.push_back(HintWrite{Cat("game-", i), Cat("/home/u/game", i, "/settings.cfg"), "auto", "eu"});
  std::string series;
  // The comma goes before every value but the first, and the values cycle through 20 to 26:
  // "20,21,22,23,24,25,26,20,...". Both series of s.Last use this one string.
  for (int i = 0; i < 90; ++i) series += Cat(i ? "," : "", 20 + i % 7);
  s.Last = RawJSON{Cat(R"({"game":"cs2","name":"Counter-Strike 2","via_series":[)", series, R"(],"dir_series":[)", series, "]}")};
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path = argc > 1 ? argv[1] : "build/bench/desktop.txt";
  // mkdtemp writes the final name over the XXXXXX, so it needs this writable string rather than a
  // literal.
  std::string tmpl = (fs::temp_directory_path() / "desktop-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  auto svc = std::move(*fakeservice::FakeService::Start());
  fakeservice::AccountService acc(*svc);
  svc->Script("GET", "/v1/edges", fakeservice::Answer{.body = "[]"});

  // A 1 MiB log and a full state file.
  fs::create_directories(dir + "/logs");
  {
    // The block closes the log, and so flushes it, before its size is read for the report.
    std::ofstream log(dir + "/logs/velmo.log");
    std::string line = "time=2026-12-15T10:00:00.000+00:00 level=INFO msg=\"edges measured\" count=12 best=fra1\n";
    // n counts the bytes written so far, so the last line may run past 1 MiB: 12193 lines of 86
    // bytes make 1048598 bytes, 22 over.
    for (std::size_t n = 0; n < (1u << 20); n += line.size()) log << line;
  }
  const State full = FullState();
  const std::size_t state_bytes = EncodeState(full).size();

  std::ostringstream report;
  report << "desktop-bench: the App's start and its page operations on loopback\n";
  report << "state file " << state_bytes << " bytes, log " << fs::file_size(dir + "/logs/velmo.log") << " bytes\n";

  Stats start;
  long rss_before = 0, rss_after = 0, rss_first = 0;
  // Each round writes the full state file again, outside the timed span, so that every New starts
  // from the same file whatever the App before it left there.
  for (int i = 0; i < 20; ++i) {
    (void)SaveState(full, dir + "/state.json");
    Options o;
    o.APIURL = svc->URL();
    o.Version = "1.13.1";
    o.Paths = PathsIn(dir);
    o.Mode = "app";
    o.env.client.fallback_dns = {};
    o.env.watchSessionEnd = false;
    rss_before = RSSKiB();
    auto t0 = Clk::now();
    auto a = App::New(o);
    start.Add(Ms(Clk::now() - t0));
    // Read while the App is still alive, so its memory is counted.
    rss_after = RSSKiB();
    if (i == 0) rss_first = rss_after - rss_before;
    if (!a) {
      std::cerr << a.error().Text() << "\n";
      return 1;
    }
    (*a)->Shutdown();
  }
  report << "New (app mode, run mark, crash capture): " << start.Line() << "\n";
  report << "resident memory: " << rss_after << " KiB after the last New; the first New added " << rss_first
         << " KiB (later ones reuse freed memory)\n";

  Options o;
  o.APIURL = svc->URL();
  o.Version = "1.13.1";
  o.Paths = PathsIn(dir);
  o.Mode = "install";
  o.env.client.fallback_dns = {};
  o.env.watchSessionEnd = false;
  auto app = std::move(*App::New(o));
  // FullState put a session in the state file. Signing out here makes the first round of the loop
  // below begin like the later ones, which follow a Logout.
  app->Logout();
  // Replaces the browser hook with one that does nothing, so the run opens no pages.
  app->browse = [](const std::string&) {};
  // The operations timed here are those of the settings, the account and
  // the problem reports.
  OperationTable ops;
  AddSettingsOperations(ops, *app);
  AddAccountOperations(ops, *app);
  AddReportOperations(ops, *app);
  // An unknown name aborts the run, so an operation that was renamed or not added to the table
  // cannot drop out of the figures unnoticed.
  auto find = [&](const std::string& n) -> const OperationFn& {
    if (auto* op = ops.Find(n)) return *op;
    std::abort();
  };
  std::map<std::string, Stats> per;
  // The map sorts by name; this keeps the order of first calls for the report.
  std::vector<std::string> order;
  // Times one call, with args as a JSON array of the operation's arguments. The table lookup falls
  // inside the timed span. A failed call is still counted and only printed to standard error;
  // RemoveDevice is left out of that because the loop names a device, dev-none, that is not
  // expected to exist.
  auto time = [&](const std::string& name, const std::string& args) {
    auto t0 = Clk::now();
    auto r = find(name)(args);
    double ms = Ms(Clk::now() - t0);
    if (!per.count(name)) order.push_back(name);
    per[name].Add(ms);
    if (!r && name != "RemoveDevice") std::cerr << name << ": " << r.error() << "\n";
  };
  const std::string email = "player@example.test";
  // The order within a round matters: RequestCode comes before Login, which needs the code, and
  // the account calls stand between Login and Logout.
  for (int i = 0; i < 50; ++i) {
    time("Version", "[]");
    time("Mode", "[]");
    time("Settings", "[]");
    time("SetSlowUpdates", "[true]");
    time("SetWiFiGame", "[true]");
    time("SetRegion", R"(["cs2","eu-north"])");
    time("SetLastGame", R"(["cs2"])");
    time("SetWholeGames", "[true]");
    time("OpenDocument", R"(["privacy"])");
    time("RequestCode", Cat(R"([")", email, R"("])"));
    time("CodeStatus", Cat(R"([")", email, R"("])"));
    // CodeFor runs while the argument is built, before time reads the clock, so fetching the code
    // is not part of Login's figure.
    time("Login", Cat(R"([")", email, R"(",")", acc.CodeFor(email), R"("])"));
    time("Account", "[]");
    time("RemoveDevice", R"(["dev-none"])");
    time("LastExit", "[]");
    time("SendReport", R"(["bench"])");
    time("Logout", "[]");
  }
  report << "page operations (each 50 calls; Login, Account, SendReport, RemoveDevice, Logout, RequestCode and "
            "CodeStatus make one request to the fake service):\n";
  for (const auto& n : order) report << "  " << n << ": " << per[n].Line() << "\n";
  // Diagnose runs the system's route and Wi-Fi commands; timed apart.
  time("RequestCode", Cat(R"([")", email, R"("])"));
  // The loop ended signed out, so Diagnose needs a new login to run with an account. These two
  // extra calls come after the per-operation lines were written and do not change their 50-call
  // figures.
  time("Login", Cat(R"([")", email, R"(",")", acc.CodeFor(email), R"("])"));
  for (int i = 0; i < 3; ++i) time("Diagnose", R"(["bench"])");
  report << "state writes are flushed to disk (file and folder) before an operation answers; the setters, Login and "
            "Logout wait for one or two such writes\n";
  report << "  Diagnose (runs system commands, not a loopback answer): " << per["Diagnose"].Line() << "\n";
  // The App is shut down before its folder is removed below.
  app->Shutdown();

  std::cout << report.str();
  fs::create_directories(fs::path(out_path).parent_path());
  std::ofstream(out_path) << report.str();
  fs::remove_all(dir);
  return 0;
}
