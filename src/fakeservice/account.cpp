/*
 * Plays sign-in, the account and device registration on a FakeService from state in memory. A
 * mailed code buys a session at login; the session token then opens the account and adds or
 * deletes devices, while a report needs a device's own token. The endpoint handlers and the test's
 * calls work on one shared State under its mutex, so a test can expire or drop things between two
 * requests.
 */
#include "fakeservice/account.h"

#include <nlohmann/json.hpp>
#include <set>

#include "base/strings.h"

namespace velmo::fakeservice {

using Json = nlohmann::ordered_json;

struct AccountService::State {
  // Guards the fields below. byToken, add and account do not lock: their caller holds mu already,
  // and locking it again on the same thread would deadlock.
  mutable std::mutex mu;
  std::map<std::string, std::string> codes;  // email to live code
  std::set<std::string> expired;             // "email code" pairs no longer valid
  std::set<std::string> refused;
  std::map<std::string, std::string> sessions;  // token to email
  std::vector<Device> devices;
  // One counter for codes, sessions, devices and reports, so numbers are not consecutive within a
  // kind: a code, a login and its device take 1, 2 and 3, giving session-2 and dev-3.
  int seq = 0;

  static Answer Body(const Json& j) { return Answer{.status = 200, .body = j.dump()}; }

  // An empty token matches no device, so a request without a token is not taken for one. The
  // pointer goes into devices and holds until that vector changes.
  Device* byToken(const std::string& t) {
    for (auto& d : devices)
      if (!t.empty() && d.token == t) return &d;
    return nullptr;
  }

  // The reference returned points into devices; the next add or erase may invalidate it.
  Device& add(const std::string& email, const std::string& key, const std::string& name) {
    ++seq;
    devices.push_back(Device{Cat("dev-", seq), name, key, Cat("devtok-", seq), Cat("10.77.0.", seq, "/32"), email});
    return devices.back();
  }

  static Json Reg(const Device& d) { return Json{{"device_id", d.id}, {"token", d.token}, {"address", d.address}}; }

  Json account(const std::string& email) const {
    Json devs = Json::array();
    for (const auto& d : devices)
      if (d.email == email)
        devs.push_back(Json{{"id", d.id}, {"name", d.name}, {"created", "2026-12-01T10:00:00Z"}, {"connected", false}});
    return Json{{"email", email}, {"devices", devs}};
  }
};

namespace {

std::string QueryEmail(const std::string& q) {
  auto p = q.find("email=");
  if (p == std::string::npos) return "";
  std::string v = q.substr(p + 6);
  if (auto amp = v.find('&'); amp != std::string::npos) v.resize(amp);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A "%" with fewer than two characters after it is kept as it stands.
    if (v[i] == '%' && i + 2 < v.size()) {
      out.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(v[i] == '+' ? ' ' : v[i]);
    }
  }
  return out;
}

// Parses without exceptions: text that is not JSON gives a discarded value, which is not an
// object, so bad input ends as an empty object and its fields read as empty.
Json Parse(const std::string& body) {
  auto j = Json::parse(body, nullptr, false);
  return j.is_object() ? j : Json::object();
}

// contains must come first, since [] on a const object requires that the key exists. A missing key
// and a value that is not a string both give "".
std::string Str(const Json& j, const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; }

}  // namespace

AccountService::AccountService(FakeService& svc) : s_(std::make_shared<State>()) {
  // The handlers capture this copy of the pointer and not the AccountService, so the State lives
  // as long as they do.
  auto s = s_;
  svc.Handle("POST", "/v1/auth/code", [s](const Request& r) {
    std::string email = Str(Parse(r.body), "email");
    if (email.find('@') == std::string::npos) return ErrorAnswer(400, "bad_email", "Проверьте адрес почты");
    std::lock_guard lk(s->mu);
    // Stays within 100000 to 999999, so a code has six digits: with seq at 1 it is 107919. A new
    // code replaces the address's earlier one, which then counts as invalid, not expired.
    s->codes[email] = Cat(100000 + (++s->seq * 7919) % 900000);
    return Answer{.status = 204};
  });
  svc.Handle("GET", "/v1/auth/code/status", [s](const Request& r) {
    std::string email = QueryEmail(r.query);
    std::lock_guard lk(s->mu);
    // A refused address is reported as such even when a code was made for it.
    if (s->refused.count(email))
      return State::Body(Json{{"status", "refused"}, {"message", "Почтовый ящик не принимает письма"}, {"mailbox", true}});
    return State::Body(Json{{"status", s->codes.count(email) ? "delivered" : "none"}});
  });
  svc.Handle("POST", "/v1/auth/login", [s](const Request& r) {
    Json in = Parse(r.body);
    std::string email = Str(in, "email"), code = Str(in, "code");
    std::lock_guard lk(s->mu);
    // Asked before the live codes, because ExpireCodes removes the code from them and the answer
    // would otherwise be "code_invalid".
    if (s->expired.count(email + " " + code)) return ErrorAnswer(400, "code_expired", "Код устарел, запросите новый");
    auto it = s->codes.find(email);
    if (it == s->codes.end() || it->second != code || code.empty()) return ErrorAnswer(400, "code_invalid", "Неверный код");
    // A code works once; a second login with it finds nothing here.
    s->codes.erase(it);
    std::string session = Cat("session-", ++s->seq);
    s->sessions[session] = email;
    Json out{{"token", session}, {"account", s->account(email)}};
    std::string key = Str(in, "public_key");
    if (!key.empty()) {
      Device& d = s->add(email, key, Str(in, "device_name"));
      out["device"] = State::Reg(d);
      // The account is built again, since the first copy was taken before the device was added.
      out["account"] = s->account(email);
    }
    return State::Body(out);
  });
  svc.Handle("POST", "/v1/auth/logout", [s](const Request& r) {
    std::lock_guard lk(s->mu);
    if (!s->sessions.erase(r.token)) return ErrorAnswer(401, "unauthorized", "no session");
    return Answer{.status = 204};
  });
  svc.Handle("GET", "/v1/account", [s](const Request& r) {
    std::lock_guard lk(s->mu);
    auto it = s->sessions.find(r.token);
    if (it == s->sessions.end()) return ErrorAnswer(401, "unauthorized", "no session");
    Json acc = s->account(it->second);
    return State::Body(acc);
  });
  // The device id is part of the path and Handle matches whole paths, so the deletion is picked
  // out in the fallback. This uses the service's one fallback, hence the general 404 is given here
  // as well.
  svc.Fallback([s](const Request& r) {
    const std::string prefix = "/v1/account/devices/";
    if (r.method != "DELETE" || !r.path.starts_with(prefix))
      return ErrorAnswer(404, "not_found", Cat("no answer for ", r.method, " ", r.path));
    std::string id = r.path.substr(prefix.size());
    std::lock_guard lk(s->mu);
    auto sit = s->sessions.find(r.token);
    if (sit == s->sessions.end()) return ErrorAnswer(401, "unauthorized", "no session");
    // The email must match too: another account's device gives the same 404 as an unknown id and
    // stays registered.
    auto n = std::erase_if(s->devices, [&](const Device& d) { return d.id == id && d.email == sit->second; });
    if (n == 0) return ErrorAnswer(404, "not_found", "Такого компьютера нет");
    return Answer{.status = 204};
  });
  svc.Handle("POST", "/v1/devices", [s](const Request& r) {
    Json in = Parse(r.body);
    std::lock_guard lk(s->mu);
    auto it = s->sessions.find(r.token);
    if (it == s->sessions.end()) return ErrorAnswer(401, "unauthorized", "no session");
    std::string email = it->second;
    std::string key = Str(in, "public_key");
    // Registering a key again replaces the account's device with that key; the new entry gets a
    // fresh id, token and address.
    std::erase_if(s->devices, [&](const Device& d) { return d.public_key == key && d.email == email; });
    return State::Body(State::Reg(s->add(email, key, Str(in, "name"))));
  });
  svc.Handle("POST", "/v1/reports", [s](const Request& r) {
    std::lock_guard lk(s->mu);
    if (!s->byToken(r.token)) return ErrorAnswer(401, "unauthorized", "device token not known");
    return State::Body(Json{{"id", Cat("report-", ++s->seq)}});
  });
}

std::string AccountService::CodeFor(const std::string& email) const {
  std::lock_guard lk(s_->mu);
  auto it = s_->codes.find(email);
  return it == s_->codes.end() ? "" : it->second;
}

// Remembers each live code with its address, then clears the live ones, so login can tell an
// expired code from a wrong one.
void AccountService::ExpireCodes() {
  std::lock_guard lk(s_->mu);
  for (const auto& [e, c] : s_->codes) s_->expired.insert(e + " " + c);
  s_->codes.clear();
}

void AccountService::ExpireSessions() {
  std::lock_guard lk(s_->mu);
  s_->sessions.clear();
}

void AccountService::ExpireDeviceTokens() {
  std::lock_guard lk(s_->mu);
  // The device stays listed under its id; just the token it was given stops matching.
  for (auto& d : s_->devices) d.token = "expired-" + d.token;
}

void AccountService::DropDevice(const std::string& id) {
  std::lock_guard lk(s_->mu);
  std::erase_if(s_->devices, [&](const Device& d) { return d.id == id; });
}

std::vector<AccountService::Device> AccountService::Devices() const {
  std::lock_guard lk(s_->mu);
  return s_->devices;
}

void AccountService::Refuse(const std::string& email) {
  std::lock_guard lk(s_->mu);
  s_->refused.insert(email);
}

}  // namespace velmo::fakeservice
