// The page's pictures ("/icons/") on a lane of their own: a few threads and a
// bounded number of pictures waiting, apart from the pool that runs the page's
// calls, so that pictures slow to come never hold up a call. Each request is
// answered exactly once: with the handler's response, with a failure the lane
// remembers, with 503 when the lane is full or closing. Requests for a picture
// already on its way wait for that one fetch. A picture the handler answered
// 404 is answered 404 from memory for a while (failedFor), not fetched again
// on every redraw of the page.
//
// Each picture is first asked for with Request::storedOnly on threads of its
// own (stored), where the handler answers from what it keeps or says status
// 0; only then does it go to the fetch threads. So a picture kept on disk is
// shown at once however many fetches hang ahead of it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "shell/pool.h"
#include "shell/shell.h"

namespace velmo::shell {

class PictureLane {
 public:
  struct Options {
    int threads = 4;  // the fetches
    int stored = 2;   // the first looks, which never wait on the network
    std::size_t waiting = 64;  // pictures on their way at most; more get 503
    Duration failedFor = std::chrono::minutes(5);
    std::size_t remembered = 512;  // failures kept at most
    Clock* clock = nullptr;        // nullptr: the system clock
  };
  // Called once per request, on a thread of the lane or the caller's.
  using Answer = std::function<void(const Response&)>;

  PictureLane(Handler handler, Options o);
  ~PictureLane();  // Close with a 5 s wait
  PictureLane(const PictureLane&) = delete;
  PictureLane& operator=(const PictureLane&) = delete;

  void Serve(const Request& req, Answer answer);
  // Takes no more requests and waits at most wait for the pictures on their
  // way; those still unanswered then are answered 503 now, and their fetch's
  // end answers no one.
  void Close(Duration wait);

 private:
  // Shared with the fetches, which may end after the lane.
  struct State {
    Handler handler;
    Options opts;
    std::mutex mu;
    std::map<std::string, std::vector<Answer>> waiting;  // by path and query
    std::map<std::string, MonoTime> failed;               // until when
    bool closed = false;
    WorkerPool* fetches = nullptr;  // the lane's, until it closes
  };
  // The first look; a picture not kept goes on to the fetches.
  static void look(const std::shared_ptr<State>& st, const Request& req, const std::string& key);
  static void fetch(const std::shared_ptr<State>& st, const Request& req, const std::string& key);
  // The answers waiting for key, taken off the lane.
  static std::vector<Answer> take(State& st, const std::string& key);

  std::shared_ptr<State> st_;
  WorkerPool pool_;    // the fetches
  WorkerPool looks_;   // the first looks
};

}  // namespace velmo::shell
