// The add window's sections and the chat apps found on the computer.
#include "desktop/main/add.h"

#include <algorithm>
#include <filesystem>

#include "base/jsonx.h"
#include "base/strings.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

namespace {

MainCandidate candidate(MainLook look) {
  MainCandidate c;
  static_cast<MainLook&>(c) = std::move(look);
  return c;
}
}  // namespace

template <class IO>
void Visit(IO& io, MainCandidate& r) {
  constexpr int O = json::kOmitEmpty;
  visitLook(io, r);
  io("sub", r.Sub, O);
  io("exe", r.Exe, O);
  io("installed", r.Installed);
  io("running", r.Running);
  io("added", r.Added);
  io("far", r.Far);
}

}  // namespace velmo::desktop

VELMO_JSON(velmo::desktop::MainCandidate)

namespace velmo::desktop {

std::string EncodeCandidates(const std::vector<MainCandidate>& rows) {
  json::Json j = json::Json::array();
  for (const auto& r : rows) j.push_back(json::Encode(r));
  return json::Dump(j);
}

std::string plural(std::int64_t n, std::string_view one, std::string_view few, std::string_view many) {
  std::int64_t m100 = n % 100, m10 = n % 10;
  std::string_view form = many;
  if (m100 >= 11 && m100 <= 14) form = many;
  else if (m10 == 1) form = one;
  else if (m10 >= 2 && m10 <= 4) form = few;
  return Cat(n, " ", form);
}

std::string connText(std::int64_t tcp, std::int64_t udp) {
  std::string out;
  if (tcp > 0) out = plural(tcp, texts::kTcpOne, texts::kTcpFew, texts::kTcpMany);
  if (udp > 0) out += out.empty() ? "UDP" : ", UDP";
  return out;
}

std::vector<MainCandidate> programCandidates(std::string_view section, const std::set<std::string>& added,
                                             const RunningTest& running) {
  std::vector<MainCandidate> rows;
  for (const auto& p : knownPrograms()) {
    if (p.Kind != section) continue;
    MainCandidate c = candidate({.ID = p.ID, .Kind = p.Kind, .Name = p.Name, .Short = p.Short, .Hue = p.Hue});
    c.Sub = p.What;
    c.Exe = p.Exes.empty() ? std::string() : p.Exes.front();
    c.Running = running(p.Exes);
    c.Added = added.count(p.ID) > 0;
    c.Far = p.Far;
    rows.push_back(std::move(c));
  }
  return rows;
}

Result<std::vector<MainCandidate>> MainCandidates(App& a, const std::string& section) {
  if (section != "chat" && section != "web" && section != "launcher" && section != "proc")
    return Fail(UIFail("bad_kind", texts::kNoSuchSection));
  std::set<std::string> added;
  {
    std::lock_guard lk(a.mu);
    for (const auto& e : a.st.Set.Main) added.insert(e.ID);
  }
  const std::set<std::string> run = a.catalog->runningSet();
  RunningTest running = [&run](const std::vector<std::string>& exes) {
    return std::any_of(exes.begin(), exes.end(), [&](const std::string& e) { return run.count(ToLower(e)) > 0; });
  };

  if (section == "chat") {
    auto view = a.Games();
    if (!view) return Fail(view.error());
    std::vector<MainCandidate> rows;
    for (const auto& g : view->Games) {
      if (g.Kind != "app" || !g.Launcher.empty()) continue;
      MainCandidate c =
          candidate({.ID = g.ID, .Kind = "chat", .Name = g.Name, .Short = g.Short, .Hue = g.Hue, .Icon = g.Icon});
      c.Sub = g.ID == "telegram" ? texts::kChatSubAms : texts::kVoiceSubAms;
      c.Exe = g.Procs.empty() ? std::string() : g.Procs.front();
      c.Installed = g.Installed;
      c.Running = g.Running;
      c.Added = added.count(g.ID) > 0;
      c.Far = farApp(g.ID);
      rows.push_back(std::move(c));
    }
    auto known = programCandidates("chat", added, running);
    rows.insert(rows.end(), known.begin(), known.end());
    auto rank = [](const MainCandidate& c) { return c.Running ? 2 : c.Installed ? 1 : 0; };
    std::stable_sort(rows.begin(), rows.end(), [&](const MainCandidate& x, const MainCandidate& y) { return rank(x) > rank(y); });
    return rows;
  }
  if (section != "proc") return programCandidates(section, added, running);

  std::shared_ptr<const MainParts> parts;
  {
    std::lock_guard lk(a.mainMu);
    parts = mainOf(a).live;
  }
  std::vector<learn::Candidate> found = parts->candidates();
  std::set<std::string> known;
  for (const auto& p : knownPrograms())
    for (const auto& e : p.Exes) known.insert(ToLower(e));
  if (auto c = a.catalog->catalog(a.tasks()); c && *c)
    for (const auto& g : **c)
      for (const auto& [platform, names] : g.Processes)
        for (const auto& n : names) known.insert(ToLower(n));
  std::vector<MainCandidate> rows;
  for (const auto& f : found) {
    if (known.count(ToLower(f.Exe)) || !exeOK(f.Exe)) continue;
    std::string id = procID(f.Exe);
    TitleLook look = lookOf(id, f.Name);
    std::string sub = f.Exe;
    if (f.TCP > 0 || f.UDP > 0) sub += Cat(" · ", connText(f.TCP, f.UDP));
    MainCandidate c = candidate({.ID = id, .Kind = "proc", .Name = f.Name, .Short = look.Short, .Hue = look.Hue});
    c.Sub = std::move(sub);
    c.Exe = f.Exe;
    c.Running = true;
    c.Added = added.count(id) > 0;
    rows.push_back(std::move(c));
  }
  return rows;
}

bool appInstalled(App& a, std::string_view id) {
  std::shared_ptr<const MainParts> parts;
  {
    std::lock_guard lk(a.mainMu);
    parts = mainOf(a).live;
  }
  std::vector<std::pair<const char*, const char*>> places;
  if (id == "discord") places = {{"LOCALAPPDATA", "Discord"}};
  else if (id == "telegram")
    places = {{"APPDATA", "Telegram Desktop"}, {"LOCALAPPDATA", "Telegram Desktop"}, {"ProgramFiles", "Telegram Desktop"}};
  for (const auto& [var, name] : places) {
    std::string dir = parts->env(var);
    if (dir.empty()) continue;
    if (parts->isDir((std::filesystem::path(dir) / name).string())) return true;
  }
  return false;
}

std::vector<MainFound> scanFound(App& a) {
  std::vector<MainFound> out;
  auto view = a.Games();
  if (!view) return out;
  for (const auto& g : view->Games) {
    if (g.Kind != "app" || (g.ID != "discord" && g.ID != "telegram")) continue;
    if (std::any_of(out.begin(), out.end(), [&](const MainFound& f) { return f.ID == g.ID; })) continue;
    if (g.Running || appInstalled(a, g.ID))
      out.push_back(MainFound{.ID = g.ID, .Name = g.Name, .Short = g.Short, .Hue = g.Hue, .Icon = g.Icon});
  }
  return out;
}

std::vector<MainFound> mainFound(App& a) {
  {
    std::lock_guard lk(a.mainMu);
    if (a.found && a.clock().Wall() - a.foundAt < kFoundFresh) return a.found->list;
  }
  std::vector<MainFound> got = scanFound(a);
  std::lock_guard lk(a.mainMu);
  auto f = std::make_shared<FoundPrograms>();
  f->list = got;
  a.found = std::move(f);
  a.foundAt = a.clock().Wall();
  return got;
}

}  // namespace velmo::desktop
