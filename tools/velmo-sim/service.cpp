#include "service.h"

#include <algorithm>

#include "apitypes/apitypes_json.h"
#include "base/jsonx.h"
#include "pathutil.h"
#include "wg/protocol/keys.h"

namespace velmo::sim {

using json::Json;

std::string_view PartName(Part p) {
  switch (p) {
    case Part::Endpoint: return "endpoint";
    case Part::AltPort: return "alt_port";
    case Part::Probe: return "probe";
    case Part::Gateway: return "gateway";
  }
  return "?";
}

Answer ErrorAnswer(int status, const std::string& code, const std::string& message) {
  Json j;
  j["error"]["code"] = code;
  j["error"]["message"] = message;
  return Answer{.status = status, .body = json::Dump(j)};
}

namespace {

Answer ServiceAnswer(const Json& j, int status = 200) { return Answer{.status = status, .body = json::Dump(j)}; }
Answer NoContent() { return Answer{.status = 204, .body = "", .content_type = "text/plain"}; }

}  // namespace

Service::Service(Scenario sc, Plan plan, Edges* edges, Clock& clock, std::function<void(const std::string&)> record)
    : sc_(std::move(sc)), plan_(std::move(plan)), edges_(edges), clock_(clock), record_(std::move(record)) {
  for (const auto& e : sc_.Script) scripts_.push_back(Script{e, e.Times});
}

Result<void> Service::Init() {
  std::lock_guard lk(mu_);
  for (const auto& d : sc_.Devices) {
    Device dev;
    dev.public_key = d.PublicKey;
    dev.id = d.DeviceID.empty() ? Cat("dev-", ++next_device_) : d.DeviceID;
    dev.name = d.Name;
    if (d.Address.IsValid()) {
      dev.address = Prefix(d.Address.Addr(), sc_.Tunnel.Pool.Bits());
    } else {
      auto a = freeAddress();
      if (!a) return Fail(a.error());
      dev.address = *a;
    }
    devices_[d.PublicKey] = dev;
    tokens_[d.Token] = d.PublicKey;
    if (edges_)
      if (auto r = edges_->AllowDevice(dev.public_key, dev.address); !r) return Fail(Error::Wrap(Cat("device ", dev.id), r.error()));
  }
  return Ok();
}

Result<Prefix> Service::freeAddress() const {
  std::set<IPAddr> used = {sc_.Tunnel.Gateway};
  for (const auto& e : sc_.Edges) used.insert(e.Gateway);
  for (const auto& [k, d] : devices_) used.insert(d.address.Addr());
  const Prefix& pool = sc_.Tunnel.Pool;
  for (IPAddr a = pool.Addr().Next(); a.IsValid() && pool.Contains(a); a = a.Next()) {
    if (!pool.Contains(a.Next())) break;  // the broadcast address
    if (!used.contains(a)) return Prefix(a, pool.Bits());
  }
  return Fail(Errc::Unavailable, "the tunnel pool is full");
}

std::optional<std::size_t> Service::edgeIndex(const std::string& id) const {
  for (std::size_t i = 0; i < sc_.Edges.size(); ++i)
    if (sc_.Edges[i].ID == id) return i;
  return std::nullopt;
}

Service::Device* Service::deviceOf(const Request& r) {
  if (!r.has_token) return nullptr;
  auto t = tokens_.find(r.token);
  if (t == tokens_.end()) return nullptr;
  auto d = devices_.find(t->second);
  return d == devices_.end() ? nullptr : &d->second;
}

std::optional<ScriptEntry> Service::takeScript(const Request& r, const std::string& when) {
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    const ScriptEntry& e = it->entry;
    if (e.Path != r.path) continue;
    if (!e.Method.empty() && e.Method != r.method) continue;
    if (!e.When.empty() && e.When != when) continue;
    ScriptEntry out = e;
    if (it->left > 0 && --it->left == 0) scripts_.erase(it);
    return out;
  }
  return std::nullopt;
}

void Service::record(const Request& r, int status) {
  RecordedRequest rec{++seq_, UnixMillis(clock_.Wall()), r.method, r.path, r.query, r.has_token, r.token, r.body, status};
  if (record_) {
    Json j;
    j["seq"] = rec.seq;
    j["time_ms"] = rec.unix_ms;
    j["method"] = rec.method;
    j["path"] = rec.path;
    j["query"] = rec.query;
    j["token"] = rec.has_token ? Json(rec.token) : Json(nullptr);
    auto body = Json::parse(rec.body, nullptr, false);
    j["body"] = rec.body.empty() ? Json(nullptr) : body.is_discarded() ? Json(rec.body) : body;
    j["status"] = status;
    record_(json::Dump(j));
  }
  requests_.push_back(std::move(rec));
}

std::vector<RecordedRequest> Service::Requests(std::uint64_t since) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.seq > since) out.push_back(r);
  return out;
}

Answer Service::Handle(const Request& r) {
  if (r.path.starts_with("/sim/")) return control(r);
  std::lock_guard lk(mu_);
  std::string when;
  if (r.path == "/v1/connect") {
    auto req = json::DecodeText<apitypes::ConnectRequest>(r.body);
    if (req) when = req->Refresh ? "refresh" : !req->ExcludeEdges.empty() ? "failover" : "start";
  }
  auto s = takeScript(r, when);
  Answer a;
  if (s && s->Status >= 400)
    a = ErrorAnswer(s->Status, s->Code.empty() ? Cat("http_", s->Status) : s->Code, s->Message);
  else
    a = api(r, s);
  if (s) a.delay += std::chrono::milliseconds(s->DelayMs);
  record(r, a.status);
  return a;
}

Answer Service::api(const Request& r, std::optional<ScriptEntry> s) {
  const std::string& m = r.method;
  const std::string& p = r.path;
  auto unauthorized = [] { return ErrorAnswer(401, "unauthorized", "device token not known"); };
  auto segs = PathSegments(p);

  if (auto a = accountAPI(r)) return *a;
  if (m == "POST" && p == "/v1/devices") {
    if (r.token.empty()) return ErrorAnswer(401, "unauthorized", "no session");
    auto req = json::DecodeText<apitypes::RegisterRequest>(r.body);
    if (!req) return ErrorAnswer(400, "bad_request", req.error().Text());
    apitypes::RegisterResponse out;
    Answer a = registerDevice(req->PublicKey, req->Name, nullptr, &out);
    if (a.status != 200) return a;
    return ServiceAnswer(json::Encode(out));
  }
  if (m == "GET" && (p == "/v1/games")) return Answer{.status = 200, .body = gamesJSON()};
  if (m == "GET" && segs.size() == 4 && segs[0] == "v1" && segs[1] == "games" && segs[3] == "rules") {
    auto v = QueryValue(r.query, "version");
    std::int64_t have = v ? ParseInt(*v).value_or(0) : 0;
    for (const auto& g : sc_.Games)
      if (g.ID == segs[2] && have > 0 && have >= g.Version) return Answer{.status = 304, .body = "", .content_type = "text/plain"};
    return gameRules(segs[2]);
  }
  if (m == "GET" && segs.size() == 4 && segs[0] == "v1" && segs[1] == "games" && segs[3] == "icon")
    return gameIcon(segs[2], r.query);
  if (m == "GET" && p == "/v1/edges") return Answer{.status = 200, .body = edgeListJSON()};
  if (m == "GET" && p == "/v1/network") return Answer{.status = 200, .body = networkJSON()};
  if (m == "GET" && p == "/v1/config") {
    apitypes::ClientConfig c{.Modes = {{"game", true}}, .RulesVersion = sc_.RulesVersion, .ProbePort = sc_.Tunnel.ProbePort, .MTU = sc_.Tunnel.MTU};
    return ServiceAnswer(json::Encode(c));
  }

  // The device's own calls.
  Device* d = deviceOf(r);
  bool own = p == "/v1/connect" || p == "/v1/disconnect" || p == "/v1/estimate" || p == "/v1/learn" ||
             p.starts_with("/v1/learn/") || p == "/v1/scout" || p == "/v1/matches" || p == "/v1/reports";
  if (own && !d) return unauthorized();
  if (auto a = learnAPI(r)) return *a;
  if (m == "POST" && p == "/v1/connect") return connect(r, *d, s);
  if (m == "POST" && p == "/v1/disconnect") {
    d->edge.clear();
    d->session.clear();
    return NoContent();
  }
  if (m == "POST" && p == "/v1/estimate") return estimate(r);
  if (m == "GET" && p == "/v1/scout") return Answer{.status = 200, .body = "[]"};
  if (m == "POST" && (p == "/v1/scout" || p == "/v1/matches")) return NoContent();
  if (m == "POST" && p == "/v1/reports") return ServiceAnswer(Json{{"id", Cat("report-", seq_ + 1)}});
  if (own) return ErrorAnswer(501, "not_simulated", Cat(m, " ", p, " is not simulated"));
  return ErrorAnswer(404, "not_found", Cat("no answer for ", m, " ", p));
}

Answer Service::registerDevice(const std::string& public_key, const std::string& name, std::string* token_out,
                               apitypes::RegisterResponse* out) {
  if (!wg::ParseKeyBase64(public_key)) return ErrorAnswer(400, "bad_request", "public_key is not a base64 key");
  auto it = devices_.find(public_key);
  if (it == devices_.end()) {
    auto a = freeAddress();
    if (!a) return ErrorAnswer(503, "pool_full", a.error().Text());
    Device d{.id = Cat("dev-", ++next_device_), .public_key = public_key, .address = *a, .name = name};
    if (edges_)
      if (auto r = edges_->AllowDevice(public_key, d.address); !r) return ErrorAnswer(500, "edge_failed", r.error().Text());
    it = devices_.emplace(public_key, d).first;
  }
  std::string token = Cat("device-", it->second.id, "-", ++next_session_);
  tokens_[token] = public_key;
  if (token_out) *token_out = token;
  *out = apitypes::RegisterResponse{.DeviceID = it->second.id, .Token = token, .Address = it->second.address.Addr().ToString()};
  return Answer{};
}


}  // namespace velmo::sim
