// The release files' HTTP GET, over the service client's transport (libcurl
// on Linux, WinHTTP on Windows): redirects not followed, no credentials
// sent, the body handed on piece by piece.
#include <limits>
#include <memory>

#include "apiclient/transport.h"
#include "base/strings.h"
#include "desktop/install/update.h"

namespace velmo::desktop {

namespace {

// Without a deadline of the caller's, a download still ends some time.
constexpr Duration kLongest = std::chrono::hours(6);

class TransportFetcher : public Fetcher {
 public:
  TransportFetcher() : http_(apiclient::NewTransport({})) {}

  Result<int> Get(const Context& ctx, const std::string& url,
                  const std::function<bool(std::string_view)>& piece) override {
    if (auto c = ctx.Check(); !c) return std::unexpected(c.error());
    apiclient::HTTPRequest req;
    req.method = "GET";
    req.url = url;
    req.limit = std::numeric_limits<std::size_t>::max();
    req.error_limit = 0;  // the status is all we need
    req.timeout = ctx.Remaining().value_or(kLongest);
    req.sink = [&piece](std::string_view data) { return piece(data); };
    auto resp = http_->Do(ctx, req);
    if (resp) return resp->status;
    if (ctx.Done()) return std::unexpected(ctx.Err());
    if (resp.error().Code() == Errc::Timeout) return Fail(Errc::Timeout, "context deadline exceeded");
    return std::unexpected(resp.error());
  }

 private:
  std::shared_ptr<apiclient::HTTPTransport> http_;
};

}  // namespace

std::shared_ptr<Fetcher> NewFetcher() { return std::make_shared<TransportFetcher>(); }

}  // namespace velmo::desktop
