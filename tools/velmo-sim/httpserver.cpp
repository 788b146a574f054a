/*
 * Serves HTTP by turning each library request into a Request for the Service and writing the
 * Answer back. Start binds the port first, on the gate loop's thread if one is given, and then
 * accepts connections on a thread of its own. A condition variable holds delayed answers and lets
 * the destructor release them early.
 */
#include "httpserver.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace velmo::sim {

struct HTTPServer::Impl {
  // Borrowed, so the Service must outlive the server.
  Service* svc = nullptr;
  httplib::Server server;
  std::thread loop;
  AddrPort addr;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;

  void Serve(const httplib::Request& in, httplib::Response& out) {
    Request r;
    r.method = in.method;
    const std::string& target = in.target;
    if (auto q = target.find('?'); q != std::string::npos) {
      // "/v1/games?x=1" splits into path "/v1/games" and query "x=1"; neither is percent-decoded
      // here.
      r.path = target.substr(0, q);
      r.query = target.substr(q + 1);
    } else {
      r.path = target;
    }
    if (in.has_header("Authorization")) {
      std::string v = in.get_header_value("Authorization");
      if (v.starts_with("Bearer ")) {
        r.has_token = true;
        r.token = v.substr(7);
      }
    }
    r.body = in.body;
    Answer a = svc->Handle(r);
    if (a.delay > Duration::zero()) {
      std::unique_lock lk(mu);
      // The predicate keeps spurious wake-ups from ending the delay and returns at once if the
      // stop came first.
      cv.wait_for(lk, a.delay, [&] { return stopping; });
    }
    out.status = a.status;
    // Responses with status 204 or 304 carry no body by the HTTP standard.
    if (a.status != 204 && a.status != 304) out.set_content(a.body, a.content_type.c_str());
  }
};

HTTPServer::HTTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<HTTPServer>> HTTPServer::Start(Service& svc, const AddrPort& addr, GateLoop* bind_in) {
  auto impl = std::make_unique<Impl>();
  Impl* p = impl.get();
  p->svc = &svc;
  auto serve = [p](const httplib::Request& in, httplib::Response& out) { p->Serve(in, out); };
  p->server.Get(".*", serve);
  p->server.Post(".*", serve);
  p->server.Put(".*", serve);
  p->server.Delete(".*", serve);
  p->server.set_keep_alive_timeout(5);
  p->server.set_payload_max_length(1 << 20);
  std::string host = addr.Addr().ToString();
  int port = -1;
  // A socket keeps the namespace it was created in, so only binding needs the loop's thread;
  // listening can happen elsewhere.
  auto bind = [&]() -> Result<void> {
    if (addr.Port() == 0) {
      port = p->server.bind_to_any_port(host);
    } else if (p->server.bind_to_port(host, addr.Port())) {
      port = addr.Port();
    }
    // Still -1 when binding to a fixed port failed.
    if (port <= 0) return Fail(Errc::IO, Cat("cannot listen on ", addr));
    return Ok();
  };
  auto r = bind_in ? bind_in->Run(bind) : bind();
  if (!r) return Fail(r.error());
  p->addr = AddrPort(addr.Addr(), static_cast<std::uint16_t>(port));
  p->loop = std::thread([p] { p->server.listen_after_bind(); });
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(impl)));
}

HTTPServer::~HTTPServer() {
  {
    // Set under the lock and announced before the server stops; otherwise the join could wait for
    // handlers sleeping out their delays.
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->loop.joinable()) impl_->loop.join();
}

AddrPort HTTPServer::Address() const { return impl_->addr; }

}  // namespace velmo::sim
