#include <memory>
#include <condition_variable>
#include <mutex>

#include "base/detached.h"
#include "base/lookup.h"
#include "base/lookup_os.h"
#include "base/strings.h"

namespace velmo {
namespace {

// One look-up, shared between the caller and the thread that runs it, so the
// caller may leave before it ends.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool failed = false;
  std::string failure;  // the resolver's text when failed
  std::vector<IPAddr> addrs;
};

void Run(const std::shared_ptr<Pending>& p, const std::string& host) {
  auto r = detail::ResolveHost(host);
  {
    std::lock_guard lk(p->mu);
    if (r) {
      p->addrs = std::move(*r);
    } else {
      p->failure = std::move(r.error());
      p->failed = true;
    }
    p->done = true;
  }
  p->cv.notify_all();
}

}  // namespace

Result<std::vector<IPAddr>> LookupHost(const Context& ctx, const std::string& host, Duration bound) {
  auto p = std::make_shared<Pending>();
  // The system's resolver cannot be interrupted; it runs on a thread of its
  // own that ends by itself.
  StartDetached([p, host] { Run(p, host); });
  auto id = ctx.OnDone([p] {
    std::lock_guard lk(p->mu);
    p->cv.notify_all();
  });
  std::unique_lock lk(p->mu);
  p->cv.wait_for(lk, bound, [&] { return p->done || ctx.Done(); });
  bool done = p->done;
  bool failed = p->failed;
  std::string failure = std::move(p->failure);
  std::vector<IPAddr> addrs = std::move(p->addrs);
  lk.unlock();
  ctx.RemoveOnDone(id);

  std::string what = Cat("lookup ", host);
  if (!done) {
    if (ctx.Done()) return Fail(Error::Wrap(what, ctx.Err()));
    return Fail(Errc::Timeout, Cat(what, ": i/o timeout"));
  }
  if (failed) return Fail(Errc::NotFound, Cat(what, ": ", failure));
  if (addrs.empty()) return Fail(Errc::NotFound, Cat(what, ": no addresses"));
  return addrs;
}

}  // namespace velmo
