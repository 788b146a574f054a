// The release files' HTTP GET on libcurl.
#include <curl/curl.h>

#include <chrono>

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

class CurlFetcher : public Fetcher {
 public:
  CurlFetcher() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  Result<int> Get(const Context& ctx, const std::string& url,
                  const std::function<bool(std::string_view)>& piece) override {
    if (auto c = ctx.Check(); !c) return std::unexpected(c.error());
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
    if (auto left = ctx.Remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
    }
    CURLcode rc = curl_easy_perform(e);
    if (t.status == 0) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.status);
    curl_easy_cleanup(e);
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
