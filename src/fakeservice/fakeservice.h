// An in-process stand-in for the service's HTTP API, for tests. It listens on
// 127.0.0.1 at a port the system picks, answers each request from what the
// test scripted for its method and raw path, and records every request as it
// arrived (method, path and query exactly as sent, token, body).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace velmo::fakeservice {

// One scripted answer.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
  // Held back this long before answering; cut short when the service stops.
  Duration delay{};
};

// One request as it arrived.
struct Request {
  std::string method;
  std::string target;  // path and query, exactly as sent
  std::string path;    // the part of target before "?", still escaped
  std::string query;   // the part after "?", still escaped; empty when none
  bool has_token = false;  // an "Authorization: Bearer ..." header came
  std::string token;       // the bearer token
  bool has_content_type = false;
  std::string content_type;
  std::string body;
};

using Handler = std::function<Answer(const Request&)>;

// An error answer in the service's envelope: {"error":{"code":..,"message":..}}.
Answer ErrorAnswer(int status, const std::string& code, const std::string& message);

class FakeService {
 public:
  static Result<std::unique_ptr<FakeService>> Start();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:PORT", without a trailing "/".
  std::string URL() const;
  std::uint16_t Port() const;

  // Answers method and raw path (without the query) with a; replaces what
  // was scripted for them before.
  void Script(const std::string& method, const std::string& path, Answer a);
  // Answers them with each of answers in turn; the last one keeps answering.
  void ScriptSequence(const std::string& method, const std::string& path, std::vector<Answer> answers);
  // Answers method and raw path with a function instead; replaces any script.
  void Handle(const std::string& method, const std::string& path, Handler h);
  // Answers what nothing else matches (by default 404 "not_found").
  void Fallback(Handler h);

  std::vector<Request> Requests() const;
  // The last request, if any came.
  std::optional<Request> Last() const;
  void ClearRequests();

 private:
  struct Impl;
  explicit FakeService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::fakeservice
