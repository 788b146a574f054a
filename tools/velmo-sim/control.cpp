// The simulator's own calls under /sim/: what it runs, what it was asked,
// scripted answers, gates and the edge list.
#include "apitypes/apitypes_json.h"
#include "base/jsonx.h"
#include "pathutil.h"
#include "scenario_json.h"
#include "service.h"

namespace velmo::sim {

using json::Json;

namespace {

Answer JSONAnswer(const Json& j, int status = 200) { return Answer{.status = status, .body = json::Dump(j)}; }

// The names the gate call accepts. "all" is handled by the caller, because it stands for several
// parts.
std::optional<Part> PartOf(std::string_view s) {
  if (s == "endpoint") return Part::Endpoint;
  if (s == "alt_port") return Part::AltPort;
  if (s == "probe") return Part::Probe;
  if (s == "gateway") return Part::Gateway;
  return std::nullopt;
}

std::int64_t UnixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Takes mu_ itself, so control calls it without holding the lock.
std::string Service::Info() const {
  std::lock_guard lk(mu_);  // the games grow with what devices teach
  Json j;
  j["name"] = sc_.Name;
  j["api"] = Cat("http://", plan_.API);
  j["client_netns"] = plan_.ClientNetns;
  j["hub_netns"] = plan_.HubNetns;
  j["client_address"] = plan_.ClientAddr.ToString();
  j["hub_address"] = plan_.HubAddr.ToString();
  // Without a relay the key is still there, as null.
  j["relay"] = plan_.Relay.IsValid() ? Json(plan_.Relay.ToString()) : Json(nullptr);
  Json edges = Json::array();
  for (std::size_t i = 0; i < sc_.Edges.size(); ++i) {
    const EdgeSpec& e = sc_.Edges[i];
    const EdgePlan& p = plan_.Edges[i];
    Json x;
    x["id"] = e.ID;
    x["netns"] = p.Netns;
    x["address"] = p.Public.ToString();
    x["endpoint"] = AddrPort(p.Public, e.Port).ToString();
    x["alt_port"] = e.AltPort;
    x["probe"] = AddrPort(p.Public, e.ProbePort).ToString();
    x["gateway"] = p.Gateway.ToString();
    x["exit"] = e.Exit;
    x["public_key"] = wg::KeyToBase64(p.PublicKey);
    edges.push_back(x);
  }
  j["edges"] = edges;
  Json t;
  t["pool"] = sc_.Tunnel.Pool.ToString();
  t["gateway"] = sc_.Tunnel.Gateway.ToString();
  t["probe_port"] = sc_.Tunnel.ProbePort;
  t["mtu"] = sc_.Tunnel.MTU;
  j["tunnel"] = t;
  j["games"] = json::Encode(sc_.Games);
  j["internet"] = json::Encode(sc_.Internet);
  return json::Dump(j);
}

// Runs without mu_ held, unlike the account endpoints: the branches that touch scripts, devices or
// hidden edges lock it themselves. Branches are tried in turn, and a known path with the wrong
// method ends in the 404 at the bottom.
Answer Service::control(const Request& r) {
  const std::string& m = r.method;
  const std::string& p = r.path;
  // An empty body counts as an empty object, so DELETE and reset need none. Parsing does not
  // throw; a broken body is refused just below, except on GET, where it is ignored.
  auto body = Json::parse(r.body.empty() ? std::string("{}") : r.body, nullptr, false);
  if (m != "GET" && (body.is_discarded() || !(body.is_object() || body.is_array())))
    return ErrorAnswer(400, "bad_request", "the body must be a JSON object");
  // A missing key and a value that is not a string both read as empty, which the calls below treat
  // as not given.
  auto text = [&](const char* key) -> std::string {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };

  if (m == "GET" && p == "/sim/info") return Answer{.status = 200, .body = Info()};
  if (m == "GET" && p == "/sim/requests") {
    auto since = QueryValue(r.query, "since");
    // A "since" that is not a number counts as 0 rather than being refused.
    std::uint64_t from = since ? ParseUint(*since).value_or(0) : 0;
    Json list = Json::array();
    for (const auto& q : Requests(from)) {
      Json x;
      x["seq"] = q.seq;
      x["time_ms"] = q.unix_ms;
      x["method"] = q.method;
      x["path"] = q.path;
      x["query"] = q.query;
      x["token"] = q.has_token ? Json(q.token) : Json(nullptr);
      auto b = Json::parse(q.body, nullptr, false);
      // A recorded body shows in one of three ways: null when it was empty, the JSON itself when
      // it parses, else the raw text as a string.
      x["body"] = q.body.empty() ? Json(nullptr) : b.is_discarded() ? Json(q.body) : b;
      x["status"] = q.status;
      list.push_back(x);
    }
    return JSONAnswer(list);
  }
  if (m == "GET" && p == "/sim/devices") {
    std::lock_guard lk(mu_);
    Json list = Json::array();
    for (const auto& [key, d] : devices_)
      list.push_back(Json{{"id", d.id}, {"public_key", d.public_key}, {"address", d.address.ToString()}, {"edge", d.edge}, {"session", d.session}});
    return JSONAnswer(list);
  }
  if (m == "POST" && p == "/sim/script") {
    // Parses the raw text rather than the body decoded above, and before locking. One bad entry
    // refuses the whole call, with nothing queued.
    auto entries = ParseScriptEntries(r.body);
    if (!entries) return ErrorAnswer(400, "bad_request", entries.error().Text());
    std::lock_guard lk(mu_);
    // Appended behind what is already queued, each with its own count of uses left, starting from
    // Times.
    for (auto& e : *entries) scripts_.push_back(Script{e, e.Times});
    return JSONAnswer(Json{{"queued", entries->size()}});
  }
  if (m == "DELETE" && p == "/sim/script") {
    std::lock_guard lk(mu_);
    scripts_.clear();
    return JSONAnswer(Json::object());
  }
  if (m == "POST" && p == "/sim/gate") {
    std::string id = text("edge"), part = text("part");
    auto silent = body.find("silent");
    // Only a real boolean passes; 1 or "true" is refused, as is leaving it out.
    if (silent == body.end() || !silent->is_boolean()) return ErrorAnswer(400, "bad_request", "silent must be true or false");
    auto ei = edgeIndex(id);
    if (!ei) return ErrorAnswer(404, "not_found", Cat("no edge ", Quote(id)));
    std::vector<Part> parts;
    // No part means all four, so a bare edge and "silent" switch the whole edge.
    if (part.empty() || part == "all") {
      parts = {Part::Endpoint, Part::AltPort, Part::Probe, Part::Gateway};
    } else if (auto one = PartOf(part)) {
      parts = {*one};
    } else {
      return ErrorAnswer(400, "bad_request", Cat("unknown part ", Quote(part)));
    }
    // Comes after the checks of the request, so a wrong edge or part gets the same error whether
    // or not edges run.
    if (!edges_) return ErrorAnswer(501, "not_simulated", "no edges run");
    edges_->Mark();
    // Read before the first gate is switched, so at_ns is a lower bound for the moment of the
    // change.
    std::int64_t at = UnixNanos(clock_.Wall());
    // Stops at the first failure; parts switched before it stay as they are.
    for (Part x : parts)
      if (auto g = edges_->Silence(*ei, x, silent->get<bool>()); !g) return ErrorAnswer(500, "gate_failed", g.error().Text());
    return JSONAnswer(Json{{"at_ns", at}});
  }
  if (m == "GET" && p == "/sim/gates") {
    Json list = Json::array();
    // Without running edges the list is empty, where the gate call answers 501.
    if (edges_)
      for (const auto& g : edges_->Gates())
        list.push_back(Json{{"edge", sc_.Edges[g.edge].ID},
                            {"part", PartName(g.part)},
                            {"silent", g.silent},
                            {"forwarded", g.forwarded},
                            {"replies", g.replies},
                            {"dropped", g.dropped},
                            {"first_reply_ns", g.first_reply_ns},
                            {"last_reply_ns", g.last_reply_ns}});
    return JSONAnswer(list);
  }
  if (m == "POST" && p == "/sim/edge") {
    std::string id = text("edge");
    auto listed = body.find("listed");
    // Looks among all the scenario's edges, hidden ones included, or a hidden edge could not be
    // listed again.
    if (!edgeIndex(id)) return ErrorAnswer(404, "not_found", Cat("no edge ", Quote(id)));
    if (listed == body.end() || !listed->is_boolean()) return ErrorAnswer(400, "bad_request", "listed must be true or false");
    std::lock_guard lk(mu_);
    // Hiding an edge takes it out of the edge list and the unforced choice and shows it offline in
    // the network. Its gates are not touched, so tunnels already using it are not silenced.
    if (listed->get<bool>()) hidden_.erase(id);
    else hidden_.insert(id);
    return JSONAnswer(Json::object());
  }
  // Returns scripts, hidden edges and gates to their starting state. Devices, sessions and mailed
  // codes are kept, so a test that needs those gone has to remove them itself.
  if (m == "POST" && p == "/sim/reset") {
    {
      // The inner block releases mu_ before the gates are switched, as the gate call also works
      // without the lock.
      std::lock_guard lk(mu_);
      scripts_.clear();
      hidden_.clear();
    }
    if (edges_) {
      edges_->Mark();
      // Results are dropped on purpose, so that one gate that fails does not keep the rest from
      // being opened.
      for (std::size_t i = 0; i < sc_.Edges.size(); ++i)
        for (Part x : {Part::Endpoint, Part::AltPort, Part::Probe, Part::Gateway}) (void)edges_->Silence(i, x, false);
    }
    return JSONAnswer(Json::object());
  }
  return ErrorAnswer(404, "not_found", Cat("no control call ", m, " ", p));
}

}  // namespace velmo::sim
