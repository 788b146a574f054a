#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/lookup.h"
#include "base/strings.h"

namespace velmo {
namespace {

// One look-up, shared between the caller and the thread that runs it, so the
// caller may leave before it ends.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<IPAddr> addrs;
};

void Run(const std::shared_ptr<Pending>& p, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  std::vector<IPAddr> addrs;
  for (addrinfo* ai = res; rc == 0 && ai; ai = ai->ai_next) {
    IPAddr a;
    if (ai->ai_family == AF_INET) {
      a = IPAddr::V4Bytes(reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr));
    } else if (ai->ai_family == AF_INET6) {
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      a = IPAddr::V6(b);
    }
    if (a.IsValid() && std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  }
  if (res) ::freeaddrinfo(res);
  {
    std::lock_guard lk(p->mu);
    p->rc = rc;
    p->addrs = std::move(addrs);
    p->done = true;
  }
  p->cv.notify_all();
}

}  // namespace

Result<std::vector<IPAddr>> LookupHost(const Context& ctx, const std::string& host, Duration bound) {
  auto p = std::make_shared<Pending>();
  // The system's resolver cannot be interrupted; it runs on a thread of its
  // own that ends by itself.
  std::thread([p, host] { Run(p, host); }).detach();
  auto id = ctx.OnDone([p] {
    std::lock_guard lk(p->mu);
    p->cv.notify_all();
  });
  std::unique_lock lk(p->mu);
  p->cv.wait_for(lk, bound, [&] { return p->done || ctx.Done(); });
  bool done = p->done;
  int rc = p->rc;
  std::vector<IPAddr> addrs = std::move(p->addrs);
  lk.unlock();
  ctx.RemoveOnDone(id);

  std::string what = Cat("lookup ", host);
  if (!done) {
    if (ctx.Done()) return Fail(Error::Wrap(what, ctx.Err()));
    return Fail(Errc::Timeout, Cat(what, ": i/o timeout"));
  }
  if (rc != 0) return Fail(Errc::NotFound, Cat(what, ": ", ::gai_strerror(rc)));
  if (addrs.empty()) return Fail(Errc::NotFound, Cat(what, ": no addresses"));
  return addrs;
}

}  // namespace velmo
