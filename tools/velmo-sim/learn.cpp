// The service's learning of a game's servers: a learn request files the
// public targets' /24 networks under the game's id and answers with the exits
// not yet measured; the status of that id answers "not ready" once, then
// ready with every exit measured. The learned game then is in the catalogue
// with those networks, so a client that reads the catalogue again finds it.
#include <algorithm>

#include "apitypes/apitypes_json.h"
#include "base/jsonx.h"
#include "base/strings.h"
#include "pathutil.h"
#include "rules/classes.h"
#include "service.h"

namespace velmo::sim {

namespace {

constexpr int kPollsUntilReady = 2;

// "learned-" and the lower-cased letters and digits of the program's stem.
std::string idOf(const std::string& process) {
  std::string stem = process.substr(0, process.rfind('.'));
  std::string out = "learned-";
  for (char c : stem)
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
  return out;
}

// Files the networks under the game: a game already known gains those it
// lacks in its first region, a new one comes with a region of its own. The
// version goes up with every change, so cached rules are read again.
void fileGame(std::vector<GameSpec>& games, const std::string& id, const std::string& name, const std::string& kind,
              const std::vector<Prefix>& nets) {
  auto g = std::find_if(games.begin(), games.end(), [&](const GameSpec& x) { return x.ID == id; });
  if (g == games.end()) {
    games.push_back(GameSpec{.ID = id, .Name = name, .Kind = kind == "app" ? "app" : "game", .Version = 1,
                             .Regions = {RegionSpec{.ID = "auto", .Name = "", .Prefixes = nets, .Servers = {}}}});
    return;
  }
  if (g->Regions.empty()) g->Regions.push_back(RegionSpec{.ID = "auto", .Name = "", .Prefixes = {}, .Servers = {}});
  bool added = false;
  for (const auto& p : nets) {
    auto& have = g->Regions.front().Prefixes;
    if (std::find(have.begin(), have.end(), p) != have.end()) continue;
    have.push_back(p);
    added = true;
  }
  if (added) ++g->Version;
}

}  // namespace

std::optional<Answer> Service::learnAPI(const Request& r) {
  auto segs = PathSegments(r.path);
  std::string id;
  if (r.method == "POST" && r.path == "/v1/learn") {
    auto req = json::DecodeText<apitypes::LearnRequest>(r.body);
    if (!req) return ErrorAnswer(400, "bad_request", req.error().Text());
    if (req->Process.empty()) return ErrorAnswer(400, "bad_request", "process is empty");
    Learned job;
    for (const auto& t : req->Targets) {
      IPAddr a = t.Addr.Addr().Unmap();
      if (!a.Is4() || !rules::IsPublic(a)) continue;
      Prefix p(a, 24);
      p = p.Masked();
      bool seen = false;
      for (const auto& q : job.prefixes) seen = seen || q == p;
      if (!seen) job.prefixes.push_back(p);
    }
    if (job.prefixes.empty()) return ErrorAnswer(422, "no_servers", "no public servers among the targets");
    id = req->Game.empty() ? idOf(req->Process) : req->Game;
    job.name = req->Name.empty() ? req->Process.substr(0, req->Process.rfind('.')) : req->Name;
    fileGame(sc_.Games, id, job.name, req->Kind, job.prefixes);
    learned_[id] = std::move(job);
  } else if (r.method == "GET" && segs.size() == 3 && segs[0] == "v1" && segs[1] == "learn") {
    id = segs[2];
    auto it = learned_.find(id);
    if (it == learned_.end()) return ErrorAnswer(404, "not_found", Cat("no learning of ", id));
    ++it->second.polls;
  } else {
    return std::nullopt;
  }

  const Learned& job = learned_[id];
  apitypes::LearnResponse out;
  out.Game = id;
  out.Name = job.name;
  out.Region = "auto";
  out.Prefixes = job.prefixes;
  out.Ready = job.polls >= kPollsUntilReady;
  for (std::size_t i = 0; i < sc_.Edges.size(); ++i) {
    const auto& e = sc_.Edges[i];
    apitypes::ExitMeasure m;
    m.Exit = e.Exit.empty() ? Cat(e.ID, "-exit") : e.Exit;
    m.City = e.ExitCity.empty() ? e.City : e.ExitCity;
    m.Measured = out.Ready;
    if (out.Ready) m.Metrics.RTTMs = 20.0 + 10.0 * static_cast<double>(i);
    out.Exits.push_back(std::move(m));
  }
  if (out.Ready && !out.Exits.empty()) out.Best = out.Exits.front().Exit;
  return Answer{.status = 200, .body = json::Dump(json::Encode(out))};
}

}  // namespace velmo::sim
