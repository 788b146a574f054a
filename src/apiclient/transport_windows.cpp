// The HTTP transport on WinHTTP. winhttp.dll is bound by name on first use.
// WinHTTP resolves names through the system and keeps the connections of one
// session for reuse. The session is asynchronous: each call on a request
// completes through the status callback, the request's own thread makes
// every call (requestflow.h), and a deadline or the context's end wakes that
// thread, which ends the request by closing its handle, as WinHTTP documents
// for asynchronous requests. An https request to an address found by the fallback resolvers
// goes over a TLS connection of our own (tls_windows.h) instead.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apiclient/dns.h"
#include "apiclient/dnscache.h"
#include "apiclient/httpwire.h"
#include "apiclient/requestflow.h"
#include "apiclient/tls_windows.h"
#include "apiclient/transport.h"
#include "apiclient/transport_windows.h"
#include "base/dll_windows.h"
#include "base/strings.h"

namespace velmo::apiclient {
namespace {

// Set on a session: TCP keep-alive probes (Windows 10 2004 and later; older
// systems refuse the option and keep their defaults).
constexpr DWORD kOptionTCPKeepAlive = 152;
struct KeepAlive {
  ULONG on;
  ULONG idle_ms;
  ULONG interval_ms;
};

struct WinHTTP {
  void* module = nullptr;
  decltype(&::WinHttpOpen) open = nullptr;
  decltype(&::WinHttpConnect) connect = nullptr;
  decltype(&::WinHttpOpenRequest) open_request = nullptr;
  decltype(&::WinHttpAddRequestHeaders) add_headers = nullptr;
  decltype(&::WinHttpSendRequest) send = nullptr;
  decltype(&::WinHttpReceiveResponse) receive = nullptr;
  decltype(&::WinHttpQueryHeaders) query_headers = nullptr;
  decltype(&::WinHttpReadData) read = nullptr;
  decltype(&::WinHttpQueryDataAvailable) available = nullptr;
  decltype(&::WinHttpCloseHandle) close = nullptr;
  decltype(&::WinHttpSetOption) set_option = nullptr;
  decltype(&::WinHttpSetTimeouts) set_timeouts = nullptr;
  decltype(&::WinHttpSetStatusCallback) set_callback = nullptr;
  bool ok() const {
    return open && connect && open_request && add_headers && send && receive && query_headers && read && available && close &&
           set_option && set_timeouts && set_callback;
  }
};

const WinHTTP& HTTPAPI() {
  static const WinHTTP api = [] {
    WinHTTP w;
    w.module = win::SystemLibrary(L"winhttp.dll");
    w.open = win::ExportAs<decltype(w.open)>(w.module, "WinHttpOpen");
    w.connect = win::ExportAs<decltype(w.connect)>(w.module, "WinHttpConnect");
    w.open_request = win::ExportAs<decltype(w.open_request)>(w.module, "WinHttpOpenRequest");
    w.add_headers = win::ExportAs<decltype(w.add_headers)>(w.module, "WinHttpAddRequestHeaders");
    w.send = win::ExportAs<decltype(w.send)>(w.module, "WinHttpSendRequest");
    w.receive = win::ExportAs<decltype(w.receive)>(w.module, "WinHttpReceiveResponse");
    w.query_headers = win::ExportAs<decltype(w.query_headers)>(w.module, "WinHttpQueryHeaders");
    w.read = win::ExportAs<decltype(w.read)>(w.module, "WinHttpReadData");
    w.available = win::ExportAs<decltype(w.available)>(w.module, "WinHttpQueryDataAvailable");
    w.close = win::ExportAs<decltype(w.close)>(w.module, "WinHttpCloseHandle");
    w.set_option = win::ExportAs<decltype(w.set_option)>(w.module, "WinHttpSetOption");
    w.set_timeouts = win::ExportAs<decltype(w.set_timeouts)>(w.module, "WinHttpSetTimeouts");
    w.set_callback = win::ExportAs<decltype(w.set_callback)>(w.module, "WinHttpSetStatusCallback");
    return w;
  }();
  return api;
}

using win::Wide;

// WinHTTP's own errors have their texts in winhttp.dll.
std::string SystemText(DWORD err) { return win::SystemText(err, HTTPAPI().module); }

DWORD Millis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<DWORD>(std::clamp<std::int64_t>(ms, 1, 0x7fffffff));
}

// The parts of an absolute http or https URL that WinHTTP takes apart.
struct URLParts {
  bool https = false;
  std::string host;  // without brackets
  bool literal6 = false;
  std::uint16_t port = 0;
  bool default_port = true;
  std::string path;  // path and query, as given
};

std::optional<URLParts> SplitURL(const std::string& url) {
  URLParts p;
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  std::string scheme = ToLower(url.substr(0, sep));
  if (scheme == "https") {
    p.https = true;
  } else if (scheme != "http") {
    return std::nullopt;
  }
  std::size_t start = sep + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start, end - start);
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  std::string port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    p.host = authority.substr(1, close - 1);
    auto addr = IPAddr::Parse(p.host);
    if (!addr || !addr->Is6()) return std::nullopt;
    p.literal6 = true;
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    p.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
    if (p.host.empty()) return std::nullopt;
  }
  p.port = p.https ? 443 : 80;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    int n = std::stoi(port);
    if (n < 1 || n > 65535) return std::nullopt;
    p.default_port = n == p.port;
    p.port = static_cast<std::uint16_t>(n);
  }
  std::string path = url.substr(end);
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  p.path = std::move(path);
  return p;
}

// What one request shares with the status callback: the completions not yet
// taken, the wake-up of the context's end, and the buffers WinHTTP writes or
// reads until the handle's closing is reported. The callback holds one
// reference, given back at WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING.
struct Pending {
  struct Note {
    DWORD status = 0;
    DWORD bytes = 0;       // DATA_AVAILABLE: the bytes there; READ_COMPLETE: the bytes read
    DWORD_PTR api = 0;     // REQUEST_ERROR: the call that failed
    DWORD error = 0;       // REQUEST_ERROR: its error
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Note> notes;
  bool cancelled = false;
  std::string body;             // the request's body, sent from here
  std::vector<char> buf = std::vector<char>(64 * 1024);
};

std::atomic<int> open_requests{0};

std::mutex sends_mu;
std::function<void(std::uintptr_t)> sends_seen;  // ObserveWinHTTPSendsForTests

void SeeSend(DWORD_PTR context) {
  std::lock_guard lk(sends_mu);
  if (sends_seen) sends_seen(context);
}

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD len) {
  if (!context) return;
  auto* held = reinterpret_cast<std::shared_ptr<Pending>*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete held;
    open_requests.fetch_sub(1);
    return;
  }
  Pending::Note n{status};
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      if (info && len >= sizeof(DWORD)) n.bytes = *static_cast<const DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      n.bytes = len;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      if (info) {
        const auto* r = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
        n.api = r->dwResult;
        n.error = r->dwError;
      }
      break;
    default:
      return;
  }
  Pending& p = **held;
  {
    std::lock_guard lk(p.mu);
    p.notes.push_back(n);
  }
  p.cv.notify_all();
}

class Handle {
 public:
  explicit Handle(HINTERNET h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_) HTTPAPI().close(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return h_; }

 private:
  HINTERNET h_;
};

class WinHTTPTransport final : public HTTPTransport {
 public:
  explicit WinHTTPTransport(TransportOptions o) : opts_(std::move(o)) {
    const WinHTTP& w = HTTPAPI();
    if (!w.ok()) return;
    session_ = w.open(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                      WINHTTP_FLAG_ASYNC);
    if (!session_)  // before Windows 8.1
      session_ = w.open(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                        WINHTTP_FLAG_ASYNC);
    if (!session_) return;
    KeepAlive ka{1, 30000, 30000};
    w.set_option(session_, kOptionTCPKeepAlive, &ka, sizeof ka);
  }
  ~WinHTTPTransport() override {
    if (session_) HTTPAPI().close(session_);
  }
  WinHTTPTransport(const WinHTTPTransport&) = delete;
  WinHTTPTransport& operator=(const WinHTTPTransport&) = delete;

  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req) override {
    const MonoTime deadline = std::chrono::steady_clock::now() + req.timeout;
    const std::string what = Cat(req.method, " ", Quote(req.url));
    auto parts = SplitURL(req.url);
    if (!parts) return Fail(Errc::Invalid, Cat(what, ": malformed URL"));
    if (!session_) return Fail(Errc::Unavailable, Cat(what, ": WinHTTP is not available"));
    if (ctx.Done()) return Fail(Error::Wrap(what, ctx.Err()));
    if (parts->literal6 || IPAddr::Parse(parts->host)) return Attempt(ctx, req, *parts, deadline, nullptr).result;

    if (auto cached = cache_.Get(parts->host)) {
      auto a = AttemptEach(ctx, req, *parts, deadline, *cached);
      if (a.no_connection) cache_.Drop(parts->host);
      return std::move(a.result);
    }
    auto sys = Attempt(ctx, req, *parts, deadline, nullptr);
    if (!sys.name_failure) return std::move(sys.result);

    // The system cannot resolve the name: ask the fixed resolvers in turn.
    // Only a failure to connect to one's addresses (refused, unreachable or
    // timed out) moves on to the next; when none gives a connection, the
    // system's failure is the answer.
    for (const AddrPort& server : opts_.fallback_dns) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) break;
      auto addrs = LookupA(ctx, server, parts->host, std::min<Duration>(opts_.lookup_bound, left));
      if (ctx.Done()) return Fail(Error::Wrap(what, ctx.Err()));
      if (!addrs) continue;
      auto a = AttemptEach(ctx, req, *parts, deadline, *addrs);
      if (a.no_connection) continue;
      if (a.result) cache_.Put(parts->host, *addrs, opts_.dns_cache);
      return std::move(a.result);
    }
    return std::move(sys.result);
  }

 private:
  struct Outcome {
    Result<HTTPResponse> result;
    bool no_connection = false;  // the address could not be connected to
    bool name_failure = false;   // the system could not resolve the name
  };

  Outcome AttemptEach(const Context& ctx, const HTTPRequest& req, const URLParts& parts, MonoTime deadline,
                      const std::vector<IPAddr>& addrs) {
    Outcome last{Fail(Errc::Unavailable, Cat(req.method, " ", Quote(req.url), ": no address")), true};
    for (const IPAddr& a : addrs) {
      last = Attempt(ctx, req, parts, deadline, &a);
      if (!last.no_connection) break;
    }
    return last;
  }

  // One exchange with the URL's host, or with via in its place.
  Outcome Attempt(const Context& ctx, const HTTPRequest& req, const URLParts& parts, MonoTime deadline,
                  const IPAddr* via) {
    const WinHTTP& w = HTTPAPI();
    const std::string what = Cat(req.method, " ", Quote(req.url));
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) {
      if (ctx.Done()) return {Fail(Error::Wrap(what, ctx.Err()))};
      return {Fail(Errc::Timeout, Cat(what, ": timed out")), true};
    }
    if (via && parts.https) return AttemptTLS(ctx, req, parts, deadline, *via);
    std::string server = via ? via->ToString() : parts.host;
    if (via ? via->Is6() : parts.literal6) server = Cat("[", server, "]");
    Handle conn(w.connect(session_, Wide(server).c_str(), parts.port, 0));
    if (!conn.get()) return {Fail(Errc::Unavailable, Cat(what, ": ", SystemText(GetLastError())))};
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (parts.https) flags |= WINHTTP_FLAG_SECURE;
    HINTERNET h = w.open_request(conn.get(), Wide(req.method).c_str(), Wide(parts.path).c_str(), nullptr,
                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!h) return {Fail(Errc::Unavailable, Cat(what, ": ", SystemText(GetLastError())))};
    Handle request(h);  // closed on this thread, after its last call

    DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    w.set_option(h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    int total = static_cast<int>(Millis(left));
    w.set_timeouts(h, total, static_cast<int>(Millis(std::min<Duration>(opts_.connect_timeout, left))), total, total);
    DWORD headers_within = Millis(left);  // the wait for the answer's headers has a bound of its own
    w.set_option(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headers_within, sizeof headers_within);

    std::wstring headers;
    if (via) {
      // The name stays the one the service is known by, in the Host header.
      std::string host = parts.literal6 ? Cat("[", parts.host, "]") : parts.host;
      headers += Wide(Cat("Host: ", host, parts.default_port ? std::string() : Cat(":", parts.port), "\r\n"));
    }
    for (const auto& [k, v] : req.headers) headers += Wide(Cat(k, ": ", v, "\r\n"));
    if (!headers.empty() &&
        !w.add_headers(h, headers.c_str(), static_cast<DWORD>(-1L), WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return {Fail(Errc::Invalid, Cat(what, ": headers: ", SystemText(GetLastError())))};

    auto pending = std::make_shared<Pending>();
    if (req.body) pending->body = *req.body;
    if (w.set_callback(h, &OnStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK)
      return {Fail(Errc::Unavailable, Cat(what, ": status callback: ", SystemText(GetLastError())))};
    auto* held = new std::shared_ptr<Pending>(pending);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(held);
    if (!w.set_option(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      DWORD err = GetLastError();
      delete held;  // no callback carries it
      return {Fail(Errc::Unavailable, Cat(what, ": request context: ", SystemText(err)))};
    }
    open_requests.fetch_add(1);

    auto id = ctx.OnDone([pending] {
      {
        std::lock_guard lk(pending->mu);
        pending->cancelled = true;
      }
      pending->cv.notify_all();
    });
    Outcome out = Run(ctx, req, h, *pending, context, deadline, what);
    ctx.RemoveOnDone(id);
    return out;
  }

  // One exchange over https with via in place of the URL's host, on a TLS
  // connection of our own: WinHTTP names in the handshake the server it
  // connects to, and a server that holds many names would answer the
  // address with another name's certificate. The request is HTTP/1.1 on a
  // connection used once.
  Outcome AttemptTLS(const Context& ctx, const HTTPRequest& req, const URLParts& parts, MonoTime deadline,
                     const IPAddr& via) {
    const std::string what = Cat(req.method, " ", Quote(req.url));
    // As with WinHTTP: the time running out before the request is sent
    // moves on to the next address, and every failure that is neither the
    // time's nor the context's is Errc::Unavailable.
    auto failed = [&](const Error& e, bool sending) -> Outcome {
      if (ctx.Done()) return {Fail(Error::Wrap(what, ctx.Err()))};
      if (e.Code() == Errc::Timeout) return {Fail(Error::Wrap(what, e)), sending};
      return {Fail(Error::Wrap(Errc::Unavailable, what, e))};
    };
    std::string host = parts.default_port ? parts.host : Cat(parts.host, ":", parts.port);
    auto request = RequestBytes(req, parts.path, host);
    if (!request) return {Fail(Error::Wrap(what, request.error()))};
    TLSDial dial{AddrPort(via, parts.port), parts.host,
                 std::min(deadline, std::chrono::steady_clock::now() + opts_.connect_timeout), deadline};
    bool connected = false;
    auto conn = DialTLS(ctx, dial, connected);
    if (!conn) {
      Outcome o = failed(conn.error(), true);
      o.no_connection = o.no_connection || (!connected && !ctx.Done());
      return o;
    }
    if (auto w = (*conn)->Write(*request); !w) return failed(w.error(), true);

    AnswerReader reader(req.method == "HEAD");
    HTTPResponse resp;
    std::optional<BodyKeeper> keep;
    std::string body;
    for (;;) {
      auto got = (*conn)->Read();
      if (!got) return failed(got.error(), false);
      body.clear();
      auto fed = got->empty() ? reader.End() : reader.Feed(*got, body);
      if (!fed) return {Fail(Error::Wrap(Errc::Unavailable, what, fed.error()))};
      if (reader.HeadDone() && !keep) {
        resp.status = reader.Status();
        keep.emplace(req, resp);
      }
      if (keep && !keep->Take(body)) break;
      if (reader.Done()) break;
    }
    return {std::move(resp)};
  }

  // The request's calls, each made once the completion of the one before
  // has been reported, until the answer is read or the request ends. Each
  // read asks only for what WinHTTP says has arrived (wine completes a read
  // on the calling thread and would wait there for a whole buffer). The send
  // carries the handle's context again: WinHTTP documents the send's value
  // as the one handed to the callbacks from then on, and a 0 there would
  // leave every completion without its request.
  Outcome Run(const Context& ctx, const HTTPRequest& req, HINTERNET h, Pending& p, DWORD_PTR context,
              MonoTime deadline, const std::string& what) {
    using Call = RequestFlow::Call;
    const WinHTTP& w = HTTPAPI();
    RequestFlow flow;
    HTTPResponse resp;
    std::optional<BodyKeeper> keep;
    DWORD arrived = 0;  // what the next read asks for

    // The next call, from the next completion or from a wake-up without one.
    auto next = [&]() -> Call {
      for (;;) {
        Pending::Note n;
        {
          std::unique_lock lk(p.mu);
          p.cv.wait_until(lk, deadline, [&] { return !p.notes.empty() || p.cancelled; });
          if (p.cancelled) return flow.Cancelled();
          if (p.notes.empty()) return flow.Deadline();
          n = p.notes.front();
          p.notes.pop_front();
        }
        Call c = Call::Wait;
        switch (n.status) {
          case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            c = flow.SendComplete();
            break;
          case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
            c = flow.HeadersAvailable();
            if (c != Call::Query) break;
            DWORD status = 0;
            DWORD size = sizeof status;
            if (!w.query_headers(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
              c = flow.Error(GetLastError());
              break;
            }
            resp.status = static_cast<int>(status);
            keep.emplace(req, resp);
            break;
          }
          case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            arrived = std::min<DWORD>(n.bytes, static_cast<DWORD>(p.buf.size()));
            c = flow.DataAvailable(n.bytes > 0);
            break;
          case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
            DWORD got = std::min<DWORD>(n.bytes, static_cast<DWORD>(p.buf.size()));
            bool more = got > 0 && keep && keep->Take(std::string_view(p.buf.data(), got));
            c = flow.ReadComplete(more);
            break;
          }
          case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            c = flow.Error(n.error);
            break;
        }
        if (c != Call::Wait) return c;
      }
    };

    // A call refused at once reports no completion.
    auto made = [&](BOOL ok) { return ok ? next() : flow.Error(GetLastError()); };
    Call c = flow.Start();
    for (bool open = true; open;) {
      switch (c) {
        case Call::Send: {
          void* body = req.body ? p.body.data() : WINHTTP_NO_REQUEST_DATA;
          DWORD len = static_cast<DWORD>(p.body.size());
          SeeSend(context);
          c = made(w.send(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, len, len, context));
          break;
        }
        case Call::Receive:
          c = made(w.receive(h, nullptr));
          break;
        case Call::Query:
          c = made(w.available(h, nullptr));
          break;
        case Call::Read:
          c = made(w.read(h, p.buf.data(), arrived, nullptr));
          break;
        case Call::Wait:
          c = next();
          break;
        case Call::Close:
        case Call::None:
          open = false;
          break;
      }
    }

    switch (flow.end()) {
      case RequestFlow::End::Answered:
        return {std::move(resp)};
      case RequestFlow::End::Cancelled:
        return {Fail(Error::Wrap(what, ctx.Err()))};
      case RequestFlow::End::TimedOut:
        if (ctx.Done()) return {Fail(Error::Wrap(what, ctx.Err()))};
        return {Fail(Errc::Timeout, Cat(what, ": timed out")), flow.sending()};
      case RequestFlow::End::Failed:
      case RequestFlow::End::Open:
        break;
    }
    // WinHTTP's own time-outs are set to the time left and may come first
    // (wine reports them as the socket's).
    DWORD err = flow.error();
    if (err == ERROR_WINHTTP_TIMEOUT || err == WSAETIMEDOUT || std::chrono::steady_clock::now() >= deadline) {
      if (ctx.Done()) return {Fail(Error::Wrap(what, ctx.Err()))};
      return {Fail(Errc::Timeout, Cat(what, ": ", SystemText(err))), flow.sending()};
    }
    Outcome o{Fail(Errc::Unavailable, Cat(what, ": ", SystemText(err)))};
    o.no_connection = flow.sending() && err == ERROR_WINHTTP_CANNOT_CONNECT;
    o.name_failure = flow.sending() && err == ERROR_WINHTTP_NAME_NOT_RESOLVED;
    return o;
  }

  TransportOptions opts_;
  HINTERNET session_ = nullptr;
  DNSCache cache_;
};

}  // namespace

int OpenWinHTTPRequests() { return open_requests.load(); }

void ObserveWinHTTPSendsForTests(std::function<void(std::uintptr_t)> seen) {
  std::lock_guard lk(sends_mu);
  sends_seen = std::move(seen);
}

std::shared_ptr<HTTPTransport> NewTransport(TransportOptions opts) {
  return std::make_shared<WinHTTPTransport>(std::move(opts));
}

}  // namespace velmo::apiclient
