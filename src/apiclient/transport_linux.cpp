#include "apiclient/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "apiclient/dns.h"
#include "apiclient/dnscache.h"
#include "apiclient/httpwire.h"
#include "base/lookup.h"
#include "base/strings.h"

namespace velmo::apiclient {
namespace {

// Loopback is never reached through a proxy.
constexpr const char* kNoProxy = "localhost,127.0.0.1,::1";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long Millis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<std::int64_t>(ms, 1));
}

// The connection cache and TLS sessions, shared by all requests of one
// transport under their own locks.
class Share {
 public:
  Share() {
    GlobalInit();
    sh_ = curl_share_init();
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(sh_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return sh_; }

 private:
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Share*>(p)->locks_[static_cast<std::size_t>(d) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* p) {
    static_cast<Share*>(p)->locks_[static_cast<std::size_t>(d) % kLocks].unlock();
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* sh_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
};

// Wakes a multi handle's poll from the thread that ends a context, for as
// long as the handle lives.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Disarm() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

class Slist {
 public:
  ~Slist() { curl_slist_free_all(l_); }
  void Add(const std::string& s) { l_ = curl_slist_append(l_, s.c_str()); }
  curl_slist* get() const { return l_; }

 private:
  curl_slist* l_ = nullptr;
};

struct Transfer {
  CURL* easy = nullptr;
  const HTTPRequest* req = nullptr;
  std::optional<BodyKeeper> keep;  // from the answer's first bytes, once its status is known
  HTTPResponse resp;
  CURLcode code = CURLE_OK;
  bool ended = false;  // the context ended first
  long sent = 0;       // bytes of requests sent
  char errbuf[CURL_ERROR_SIZE] = {};
};

std::size_t OnData(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* a = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  if (!a->keep) {
    long status = 0;
    curl_easy_getinfo(a->easy, CURLINFO_RESPONSE_CODE, &status);
    a->resp.status = static_cast<int>(status);
    a->keep.emplace(*a->req, a->resp);
  }
  // A cut ends the transfer; the answer still counts.
  return a->keep->Take(std::string_view(p, len)) ? len : 0;
}

bool IsLiteral(const std::string& host) { return host.starts_with('[') || IPAddr::Parse(host).has_value(); }

// libcurl's form of addresses given for a name: "host:port:a,b,[c]".
std::string ResolveEntry(const std::string& host, const std::string& port, const std::vector<IPAddr>& addrs) {
  std::string entry = Cat(host, ":", port, ":");
  for (std::size_t i = 0; i < addrs.size(); ++i)
    entry += addrs[i].Is6() ? Cat(i ? "," : "", "[", addrs[i].ToString(), "]") : Cat(i ? "," : "", addrs[i].ToString());
  return entry;
}

class CurlTransport final : public HTTPTransport {
 public:
  explicit CurlTransport(TransportOptions o) : opts_(std::move(o)) {}

  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req) override {
    const MonoTime deadline = std::chrono::steady_clock::now() + req.timeout;
    const std::string what = Cat(req.method, " ", Quote(req.url));
    std::string host, port;
    if (!HostPort(req.url, host, port)) return Fail(Errc::Invalid, Cat(what, ": malformed URL"));
    // A request whose caller has gone is never started: on a kept-alive
    // connection even the first step would send it.
    if (ctx.Done()) return Fail(Error::Wrap(what, ctx.Err()));
    if (IsLiteral(host)) return Attempt(ctx, req, deadline, nullptr).result;

    if (auto cached = cache_.Get(host)) {
      auto a = Attempt(ctx, req, deadline, &*cached, host, port);
      if (a.no_connection) cache_.Drop(host);
      return std::move(a.result);
    }
    auto left = deadline - std::chrono::steady_clock::now();
    auto sys = LookupHost(ctx, host, std::min<Duration>(opts_.connect_timeout, left));
    if (ctx.Done()) return Fail(Error::Wrap(what, ctx.Err()));
    if (sys) {
      cache_.Put(host, *sys, opts_.dns_cache);
      auto a = Attempt(ctx, req, deadline, &*sys, host, port);
      if (a.no_connection) cache_.Drop(host);
      return std::move(a.result);
    }

    // The system cannot resolve the name: ask the fixed resolvers in turn.
    // Only a failure to connect to one's addresses (refused, unreachable or
    // timed out) moves on to the next; when none gives a connection, the
    // system's failure is the answer.
    for (const AddrPort& server : opts_.fallback_dns) {
      left = deadline - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) break;
      auto addrs = LookupA(ctx, server, host, std::min<Duration>(opts_.lookup_bound, left));
      if (ctx.Done()) return Fail(Error::Wrap(what, ctx.Err()));
      if (!addrs) continue;
      auto a = Attempt(ctx, req, deadline, &*addrs, host, port);
      if (a.no_connection) continue;
      if (a.result) cache_.Put(host, *addrs, opts_.dns_cache);
      return std::move(a.result);
    }
    Errc kind = sys.error().Code() == Errc::Timeout ? Errc::Timeout : Errc::Unavailable;
    return Fail(Error::Wrap(kind, what, sys.error()));
  }

 private:
  struct Outcome {
    Result<HTTPResponse> result;
    bool no_connection = false;  // no address could be connected to
  };

  Outcome Attempt(const Context& ctx, const HTTPRequest& req, MonoTime deadline, const std::vector<IPAddr>* addrs,
                  const std::string& host = {}, const std::string& port = {}) {
    Slist resolve;
    if (addrs) resolve.Add(ResolveEntry(host, port, *addrs));
    Transfer t;
    Perform(ctx, req, deadline, addrs ? resolve.get() : nullptr, t);
    // A time-out before anything of the request was sent is a connection
    // that was never made.
    bool unconnected =
        !t.ended && (t.code == CURLE_COULDNT_CONNECT || (t.code == CURLE_OPERATION_TIMEDOUT && t.sent == 0));
    return Outcome{Finish(ctx, req, t), unconnected};
  }

  static bool HostPort(const std::string& url, std::string& host, std::string& port) {
    CURLU* u = curl_url();
    bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* h = nullptr;
    char* p = nullptr;
    ok = ok && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
         curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
    if (ok) {
      host = h;
      port = p;
    }
    curl_free(h);
    curl_free(p);
    curl_url_cleanup(u);
    return ok;
  }

  void Perform(const Context& ctx, const HTTPRequest& req, MonoTime deadline, curl_slist* resolve, Transfer& a) {
    a.req = &req;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) {
      a.code = CURLE_OPERATION_TIMEDOUT;
      return;
    }
    CURL* e = curl_easy_init();
    a.easy = e;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(opts_.connect_timeout));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, Millis(left));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
    std::string noproxy = kNoProxy;
    for (const char* var : {"no_proxy", "NO_PROXY"})
      if (const char* v = std::getenv(var); v && *v) noproxy = Cat(noproxy, ",", v);
    curl_easy_setopt(e, CURLOPT_NOPROXY, noproxy.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, a.errbuf);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &a);
    if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);

    Slist headers;
    bool has_type = false;
    for (const auto& [k, v] : req.headers) {
      headers.Add(Cat(k, ": ", v));
      if (ToLower(k) == "content-type") has_type = true;
    }
    headers.Add("Expect:");  // no 100-continue round trip for larger bodies
    bool post_fields = req.body.has_value() || req.method == "POST";
    if (post_fields && !has_type) headers.Add("Content-Type:");  // no form type made up
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    if (req.method == "GET" && !req.body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (post_fields) {
        // libcurl reads the body from req, which outlives the transfer.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->size() : 0));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body ? req.body->data() : "");
      }
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    CURLM* m = curl_multi_init();
    curl_multi_add_handle(m, e);
    auto waker = std::make_shared<Waker>();
    waker->multi = m;
    auto id = ctx.OnDone([waker] { waker->Wake(); });
    // The context may have ended since Do looked, while a name was looked up.
    a.ended = ctx.Done();
    while (!a.ended) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        a.code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int queued = 0;
        a.code = CURLE_RECV_ERROR;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued))
          if (msg->msg == CURLMSG_DONE) a.code = msg->data.result;
        break;
      }
      if (ctx.Done()) {
        a.ended = true;
        break;
      }
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    waker->Disarm();
    ctx.RemoveOnDone(id);
    if (a.code == CURLE_WRITE_ERROR && a.resp.cut) a.code = CURLE_OK;
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    a.resp.status = static_cast<int>(status);
    curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &a.sent);
    curl_multi_remove_handle(m, e);
    curl_easy_cleanup(e);
    curl_multi_cleanup(m);
    a.easy = nullptr;
  }

  static Result<HTTPResponse> Finish(const Context& ctx, const HTTPRequest& req, Transfer& a) {
    std::string what = Cat(req.method, " ", Quote(req.url));
    if (a.ended) return Fail(Error::Wrap(what, ctx.Err()));
    if (a.code == CURLE_OK) return std::move(a.resp);
    std::string why = a.errbuf[0] ? std::string(a.errbuf) : std::string(curl_easy_strerror(a.code));
    if (a.code == CURLE_OPERATION_TIMEDOUT) {
      // A deadline of the caller that passed at the same time tells the same.
      if (ctx.Done()) return Fail(Error::Wrap(what, ctx.Err()));
      return Fail(Errc::Timeout, Cat(what, ": ", why));
    }
    return Fail(Errc::Unavailable, Cat(what, ": ", why));
  }

  TransportOptions opts_;
  Share share_;
  DNSCache cache_;
};

}  // namespace

std::shared_ptr<HTTPTransport> NewTransport(TransportOptions opts) {
  return std::make_shared<CurlTransport>(std::move(opts));
}

}  // namespace velmo::apiclient
