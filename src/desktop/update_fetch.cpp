// The release files' HTTP GET on libcurl.
#include <curl/curl.h>

#include <chrono>
#include <memory>

#include "base/lookup.h"
#include "base/strings.h"
#include "desktop/update.h"

namespace velmo::desktop {

namespace {

struct Transfer {
  const Context* ctx;
  const std::function<bool(std::string_view)>* piece;
  CURL* easy;
  long status = 0;
  bool stopped = false;
};

std::size_t OnData(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->status == 0) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status != 200) return CURL_WRITEFUNC_ERROR;  // the status is all we need
  if (!(*t->piece)(std::string_view(data, size * n))) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// The URL's host and port, from curl's own parser.
bool HostPort(const std::string& url, std::string& host, std::string& port) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* h = nullptr;
  char* p = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &h, 0) != CURLUE_OK) return false;
  host = h;
  curl_free(h);
  if (curl_url_get(u.get(), CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) != CURLUE_OK) return false;
  port = p;
  curl_free(p);
  return true;
}

// The system's resolver cannot be interrupted and libcurl waits for its own
// resolver thread, so a hanging look-up would outlast the caller's deadline:
// the name is resolved here, bounded, and handed to curl ("host:port:addrs").
Result<std::string> ResolveEntry(const Context& ctx, const std::string& url) {
  std::string host, port;
  if (!HostPort(url, host, port)) return Fail(Errc::Invalid, Cat("GET ", url, ": malformed URL"));
  if (host.starts_with('[') || IPAddr::Parse(host)) return std::string();
  Duration bound = std::chrono::seconds(15);
  if (auto left = ctx.Remaining()) bound = std::min(bound, *left);
  auto addrs = LookupHost(ctx, host, bound);
  if (!addrs) return Fail(Error::Wrap(Cat("GET ", url), addrs.error()));
  std::string entry = Cat(host, ":", port, ":");
  for (std::size_t i = 0; i < addrs->size(); ++i) {
    const IPAddr& a = (*addrs)[i];
    entry += Cat(i ? "," : "", a.Is6() ? Cat("[", a.ToString(), "]") : a.ToString());
  }
  return entry;
}

class CurlFetcher : public Fetcher {
 public:
  CurlFetcher() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  Result<int> Get(const Context& ctx, const std::string& url,
                  const std::function<bool(std::string_view)>& piece) override {
    if (auto c = ctx.Check(); !c) return std::unexpected(c.error());
    auto entry = ResolveEntry(ctx, url);
    if (!entry) return std::unexpected(entry.error());
    CURL* e = curl_easy_init();
    if (!e) return Fail(Errc::Unavailable, "curl: no handle");
    Transfer t{&ctx, &piece, e};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kPieceSize));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_slist* resolve = entry->empty() ? nullptr : curl_slist_append(nullptr, entry->c_str());
    if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
    if (auto left = ctx.Remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
    }
    CURLcode rc = curl_easy_perform(e);
    if (t.status == 0) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.status);
    curl_easy_cleanup(e);
    curl_slist_free_all(resolve);
    if (rc == CURLE_OK || t.stopped || (rc == CURLE_WRITE_ERROR && t.status != 200 && t.status != 0))
      return static_cast<int>(t.status);
    if (ctx.Done()) return std::unexpected(ctx.Err());
    if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(Errc::Timeout, "context deadline exceeded");
    return Fail(Errc::Unavailable, Cat("GET ", url, ": ", errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
};

}  // namespace

std::shared_ptr<Fetcher> NewCurlFetcher() { return std::make_shared<CurlFetcher>(); }

}  // namespace velmo::desktop
