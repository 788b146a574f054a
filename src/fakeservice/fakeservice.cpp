/*
 * Runs an HTTP server on a thread of its own and answers from what the test set up. Each request
 * is copied into a Request, recorded, and matched by method and raw path: first a script, then a
 * handler, then the fallback, then a 404. The server's workers and the test's calls share the maps
 * and the record under one mutex. Start binds the port before the loop runs, and the destructor
 * wakes held answers before it stops the server and joins the loop.
 */
#include "fakeservice/fakeservice.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/strings.h"

namespace velmo::fakeservice {

Answer ErrorAnswer(int status, const std::string& code, const std::string& message) {
  nlohmann::ordered_json j;
  j["error"]["code"] = code;
  j["error"]["message"] = message;
  return Answer{.status = status, .body = j.dump()};
}

struct FakeService::Impl {
  httplib::Server server;
  std::thread loop;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable stopped_cv;
  bool stopping = false;
  std::map<std::string, std::deque<Answer>> scripts;  // "METHOD path"
  std::map<std::string, Handler> handlers;
  Handler fallback;
  std::vector<Request> requests;

  static std::string Key(const std::string& method, const std::string& path) { return Cat(method, " ", path); }

  // Records the request and chooses its answer. An empty sequence counts as no script, so the
  // search goes on.
  Answer Pick(const Request& r) {
    Handler h;
    {
      std::lock_guard lk(mu);
      requests.push_back(r);
      auto key = Key(r.method, r.path);
      if (auto it = scripts.find(key); it != scripts.end() && !it->second.empty()) {
        Answer a = it->second.front();
        // The last answer is never removed: a sequence of A and B answers A, B, B and so on.
        if (it->second.size() > 1) it->second.pop_front();
        return a;
      }
      // The handler is copied here and called after the lock is released, so it may call this
      // service's methods, does not hold up other requests, and stays valid if the test replaces
      // it meanwhile.
      if (auto it = handlers.find(key); it != handlers.end()) h = it->second;
      else h = fallback;
    }
    if (h) return h(r);
    return ErrorAnswer(404, "not_found", Cat("no answer for ", r.method, " ", r.path));
  }

  void Serve(const httplib::Request& in, httplib::Response& out) {
    Request r;
    r.method = in.method;
    r.target = in.target;
    // Split from the target as sent, not from the library's decoded path, so escapes survive:
    // "/a%20b?x=1" gives "/a%20b" and "x=1".
    if (auto q = r.target.find('?'); q != std::string::npos) {
      r.path = r.target.substr(0, q);
      r.query = r.target.substr(q + 1);
    } else {
      r.path = r.target;
    }
    if (in.has_header("Authorization")) {
      std::string v = in.get_header_value("Authorization");
      // Another scheme, or "bearer" in small letters, leaves has_token false.
      if (v.starts_with("Bearer ")) {
        r.has_token = true;
        r.token = v.substr(7);
      }
    }
    if (in.has_header("Content-Type")) {
      r.has_content_type = true;
      r.content_type = in.get_header_value("Content-Type");
    }
    r.body = in.body;

    Answer a = Pick(r);
    if (a.delay > Duration::zero()) {
      std::unique_lock lk(mu);
      // The wait releases mu, so other requests are served meanwhile. The request is recorded
      // already, so a test can see it while its answer is held back.
      stopped_cv.wait_for(lk, a.delay, [&] { return stopping; });
    }
    out.status = a.status;
    for (const auto& [k, v] : a.headers) out.set_header(k, v);
    // HTTP allows no body with 204 and 304, so a body set for them is dropped.
    if (a.status != 204 && a.status != 304) out.set_content(a.body, a.content_type.c_str());
  }
};

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<FakeService>> FakeService::Start() {
  auto impl = std::make_unique<Impl>();
  // The handlers and the loop keep this plain pointer. It stays valid when impl is moved below,
  // since the Impl itself does not move.
  Impl* p = impl.get();
  auto serve = [p](const httplib::Request& in, httplib::Response& out) { p->Serve(in, out); };
  p->server.Get(".*", serve);
  p->server.Post(".*", serve);
  p->server.Put(".*", serve);
  p->server.Patch(".*", serve);
  p->server.Delete(".*", serve);
  p->server.Options(".*", serve);
  // Idle kept-alive connections hold a worker only briefly, so that stopping
  // the service never waits long.
  p->server.set_keep_alive_timeout(1);
  // Headers and body go out in separate writes; without this a kept-alive
  // connection waits for the client's delayed acknowledgement each time.
  p->server.set_tcp_nodelay(true);
  p->server.set_keep_alive_max_count(100);
  // Each kept-alive connection holds a worker while it lasts; enough of them
  // that clients on many threads never queue behind idle connections.
  p->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  p->port = p->server.bind_to_any_port("127.0.0.1");
  // No thread runs yet, so returning here can simply destroy the Impl.
  if (p->port <= 0) return Fail(Errc::IO, "fake service: cannot listen on 127.0.0.1");
  // The socket listens already; connections queue until the loop accepts them.
  p->loop = std::thread([p] { p->server.listen_after_bind(); });
  // stop() does nothing until the loop runs, so wait for that.
  for (int i = 0; i < 5000 && !p->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<FakeService>(new FakeService(std::move(impl)));
}

FakeService::~FakeService() {
  {
    std::lock_guard lk(impl_->mu);
    // Set under the lock, so that a delayed answer cannot check it, miss the notification and then
    // sleep out its whole delay.
    impl_->stopping = true;
  }
  // Must come before the join, which waits for the workers and so for the answers they hold back.
  impl_->stopped_cv.notify_all();
  impl_->server.stop();
  if (impl_->loop.joinable()) impl_->loop.join();
}

std::string FakeService::URL() const { return Cat("http://127.0.0.1:", impl_->port); }
std::uint16_t FakeService::Port() const { return static_cast<std::uint16_t>(impl_->port); }

void FakeService::Script(const std::string& method, const std::string& path, Answer a) {
  ScriptSequence(method, path, {std::move(a)});
}

void FakeService::ScriptSequence(const std::string& method, const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lk(impl_->mu);
  auto key = Impl::Key(method, path);
  // A path has either a script or a handler: setting one erases the other here and in Handle, so
  // the latest call decides.
  impl_->handlers.erase(key);
  impl_->scripts[key] = std::deque<Answer>(answers.begin(), answers.end());
}

void FakeService::Handle(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lk(impl_->mu);
  auto key = Impl::Key(method, path);
  impl_->scripts.erase(key);
  impl_->handlers[key] = std::move(h);
}

void FakeService::Fallback(Handler h) {
  std::lock_guard lk(impl_->mu);
  impl_->fallback = std::move(h);
}

// Returns a copy, so the caller can go through it while further requests arrive.
std::vector<Request> FakeService::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::optional<Request> FakeService::Last() const {
  std::lock_guard lk(impl_->mu);
  if (impl_->requests.empty()) return std::nullopt;
  return impl_->requests.back();
}

void FakeService::ClearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
}

}  // namespace velmo::fakeservice
