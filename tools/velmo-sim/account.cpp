// The service's sign-in and account endpoints: a code "mailed" per address
// (printed on standard error, since the simulator sends no mail), its
// delivery state, the sign-in that registers the device, the account with its
// devices, and the removal of a device. Called with mu_ held.
#include <cstdio>

#include "apitypes/apitypes_json.h"
#include "base/jsonx.h"
#include "pathutil.h"
#include "service.h"

namespace velmo::sim {

namespace {

using json::Json;

// A code mailed is good for this long.
constexpr auto kCodeLife = std::chrono::minutes(10);

Answer JSONBody(const Json& j) { return Answer{.status = 200, .body = json::Dump(j)}; }
Answer Empty() { return Answer{.status = 204, .body = "", .content_type = "text/plain"}; }

}  // namespace

std::optional<Answer> Service::accountAPI(const Request& r) {
  const std::string& m = r.method;
  const std::string& p = r.path;
  if (m == "POST" && p == "/v1/auth/code") {
    auto req = json::DecodeText<apitypes::CodeRequest>(r.body);
    if (!req) return ErrorAnswer(400, "bad_request", req.error().Text());
    std::string email(TrimSpace(req->Email));
    if (email.find('@') == std::string::npos) return ErrorAnswer(400, "bad_email", "Проверьте адрес почты");
    codes_[email] = Code{sc_.LoginCode, clock_.Wall()};
    std::fprintf(stderr, "velmo-sim: sign-in code for %s: %s\n", email.c_str(), sc_.LoginCode.c_str());
    return Empty();
  }
  if (m == "GET" && p == "/v1/auth/code/status") {
    std::string email = QueryValue(r.query, "email").value_or("");
    return JSONBody(Json{{"status", codes_.count(email) ? "delivered" : "none"}});
  }
  if (m == "POST" && p == "/v1/auth/login") return login(r);
  if (m == "POST" && p == "/v1/auth/logout") {
    if (!sessions_.erase(r.token)) return ErrorAnswer(401, "unauthorized", "no session");
    session_email_.erase(r.token);
    return Empty();
  }
  if (m == "GET" && p == "/v1/account") {
    if (!sessions_.count(r.token)) return ErrorAnswer(401, "unauthorized", "no session");
    apitypes::AccountInfo acc{.Email = session_email_.count(r.token) ? session_email_[r.token] : "player@sim.test"};
    for (const auto& [k, d] : devices_)
      acc.Devices.push_back(apitypes::DeviceInfo{.ID = d.id, .Name = d.name, .Created = "2026-01-01T00:00:00Z", .Connected = !d.session.empty()});
    return JSONBody(json::Encode(acc));
  }
  auto segs = PathSegments(p);
  if (m == "DELETE" && segs.size() == 4 && segs[0] == "v1" && segs[1] == "account" && segs[2] == "devices") {
    if (!sessions_.count(r.token)) return ErrorAnswer(401, "unauthorized", "no session");
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
      if (it->second.id != segs[3]) continue;
      std::erase_if(tokens_, [&](const auto& t) { return t.second == it->first; });
      devices_.erase(it);
      return Empty();
    }
    return ErrorAnswer(404, "not_found", Cat("no device ", segs[3]));
  }
  return std::nullopt;
}

Answer Service::login(const Request& r) {
  auto req = json::DecodeText<apitypes::LoginRequest>(r.body);
  if (!req) return ErrorAnswer(400, "bad_request", req.error().Text());
  std::string email(TrimSpace(req->Email));
  // A code that was mailed and has run out is refused as such; a sign-in
  // without a request for a code takes the scenario's code as before.
  if (auto it = codes_.find(email); it != codes_.end() && clock_.Wall() - it->second.issued > kCodeLife)
    return ErrorAnswer(400, "code_expired", "Код устарел, запросите новый");
  if (req->Code != sc_.LoginCode) return ErrorAnswer(400, "code_invalid", "the code is wrong");
  codes_.erase(email);
  apitypes::LoginResponse out;
  out.Token = Cat("session-", ++next_session_);
  sessions_.insert(out.Token);
  session_email_[out.Token] = email;
  out.Account.Email = email;
  if (!req->PublicKey.empty()) {
    apitypes::RegisterResponse dev;
    Answer a = registerDevice(req->PublicKey, req->DeviceName, nullptr, &dev);
    if (a.status != 200) return a;
    out.Device = dev;
  }
  return JSONBody(json::Encode(out));
}

}  // namespace velmo::sim
