// The service's learn endpoints played on a FakeService: the learn request
// answers with the game's id and its exits not yet measured; the status of
// that game answers "not ready" a set number of times, then ready with every
// exit measured.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "fakeservice/fakeservice.h"

namespace velmo::fakeservice {

class LearnService {
 public:
  struct Options {
    std::string game = "learned-game";  // the id the service files the servers under
    std::string name = "Learned Game";  // the service's name of the game
    int notReadyPolls = 2;              // status answers before the ready one
    bool readyAtOnce = false;           // the learn answer itself is final
  };

  // Installs POST /v1/learn and GET /v1/learn/{game} on svc, which must
  // outlive this object's use.
  LearnService(FakeService& svc, Options o);

  // The next learn requests get these answers first (e.g. an error or a 401).
  void FailLearns(std::vector<Answer> answers);
  // Status answers from now on fail with this one instead.
  void FailStatus(std::optional<Answer> a);
  int Learns() const;
  int Polls() const;

 private:
  Answer learn(const Request& r);
  Answer status(const Request& r);
  std::string body(bool ready) const;

  Options o_;
  mutable std::mutex mu_;
  std::vector<Answer> fail_;
  std::optional<Answer> failStatus_;
  int learns_ = 0;
  int polls_ = 0;
};

}  // namespace velmo::fakeservice
