/*
 * Plays the learn request and its status polls. Both handlers count the call first, then give a
 * failure the test has set, then check the token, and only then build the normal answer. The
 * handlers hold this object's address, so it must stay alive and in place while svc can still
 * receive requests.
 */
#include "fakeservice/learn.h"

#include "base/strings.h"

namespace velmo::fakeservice {

LearnService::LearnService(FakeService& svc, Options o) : o_(std::move(o)) {
  svc.Handle("POST", "/v1/learn", [this](const Request& r) { return learn(r); });
  // The path is fixed here from o_, as o has been moved from.
  svc.Handle("GET", "/v1/learn/" + o_.game, [this](const Request& r) { return status(r); });
}

void LearnService::FailLearns(std::vector<Answer> answers) {
  std::lock_guard l(mu_);
  // Replaces failures still waiting; it does not add to them.
  fail_ = std::move(answers);
}

void LearnService::FailStatus(std::optional<Answer> a) {
  std::lock_guard l(mu_);
  failStatus_ = std::move(a);
}

int LearnService::Learns() const {
  std::lock_guard l(mu_);
  return learns_;
}

int LearnService::Polls() const {
  std::lock_guard l(mu_);
  return polls_;
}

// Takes no lock, as its callers hold mu_. Until ready, the exits have "measured" false and a round
// trip of 0, and "best" is left out.
std::string LearnService::body(bool ready) const {
  const char* m = ready ? "true" : "false";
  std::string exits = Cat(R"([{"exit":"fra-1","city":"Франкфурт","measured":)", m,
                          R"(,"rtt_ms":)", ready ? "31.5" : "0", R"(,"jitter_ms":1,"loss_pct":0},)",
                          R"({"exit":"waw-1","city":"Варшава","measured":)", m, R"(,"rtt_ms":)",
                          ready ? "44" : "0", R"(,"jitter_ms":2,"loss_pct":0}])");
  return Cat(R"({"game":)", Quote(o_.game), R"(,"name":)", Quote(o_.name),
             R"(,"region":"eu","prefixes":["5.6.7.0/24","5.6.8.0/24"],"ready":)", m, R"(,"exits":)", exits,
             ready ? R"(,"best":"fra-1")" : "", "}");
}

Answer LearnService::learn(const Request& r) {
  std::lock_guard l(mu_);
  ++learns_;
  if (!fail_.empty()) {
    Answer a = fail_.front();
    fail_.erase(fail_.begin());
    return a;
  }
  if (!r.has_token) return ErrorAnswer(401, "unauthorized", "no token");
  // A plain text search, so the request must be written without a blank after the colon; an empty
  // list passes.
  if (r.body.find(R"("targets":[)") == std::string::npos) return ErrorAnswer(400, "bad_request", "no targets");
  return Answer{200, body(o_.readyAtOnce)};
}

Answer LearnService::status(const Request& r) {
  std::lock_guard l(mu_);
  ++polls_;
  // Stays in force until FailStatus is called with nullopt.
  if (failStatus_) return *failStatus_;
  if (!r.has_token) return ErrorAnswer(401, "unauthorized", "no token");
  // With notReadyPolls at 2 the third poll is ready. Failed polls count as well.
  return Answer{200, body(polls_ > o_.notReadyPolls)};
}

}  // namespace velmo::fakeservice
