// The WinHTTP transport, its fallback path over https (Schannel) and the
// Winsock DNS client against servers of the test on 127.0.0.1.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "apiclient/dns.h"
#include "apiclient/tls_windows.h"
#include "apiclient/transport.h"
#include "apiclient/transport_windows.h"
#include "base/dll_windows.h"
#include "base/strings.h"

namespace velmo::apiclient {
namespace {

using namespace std::chrono_literals;

void StartWinsock() {
  static WSADATA data;
  static int rc = WSAStartup(MAKEWORD(2, 2), &data);
  ASSERT_EQ(rc, 0);
}

SOCKET Bound(int type, std::uint16_t& port) {
  StartWinsock();
  SOCKET s = ::socket(AF_INET, type, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  int len = sizeof sin;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len);
  port = ntohs(sin.sin_port);
  return s;
}

// What the server saw of one request.
struct Seen {
  std::string method, target, head, body;
};

// An HTTP/1.1 server on 127.0.0.1: it reads each request (headers and a body
// of Content-Length), records it and writes the answer the handler gives,
// on kept-alive connections. A handler may also hold the answer back.
class FakeHTTP {
 public:
  using Handler = std::function<std::string(const Seen&)>;

  explicit FakeHTTP(Handler h) : handler_(std::move(h)) {
    listener_ = Bound(SOCK_STREAM, port_);
    ::listen(listener_, 16);
    loop_ = std::thread([this] { Accept(); });
  }
  ~FakeHTTP() {
    stop_ = true;
    closesocket(listener_);
    loop_.join();
    {
      std::lock_guard lk(mu_);
      for (SOCKET s : conns_) closesocket(s);
    }
    for (auto& t : workers_) t.join();
  }
  std::uint16_t Port() const { return port_; }
  std::string URL(const std::string& path) const { return Cat("http://127.0.0.1:", port_, path); }
  std::vector<Seen> Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  int Connections() const { return accepted_.load(); }

  // An answer that ends with this is sent without it and then held.
  static constexpr std::string_view kHoldRest{"\0hold", 5};

  static std::string Answer(int status, const std::string& body, const std::string& extra = {}) {
    return Cat("HTTP/1.1 ", status, " X\r\nContent-Length: ", body.size(), "\r\n", extra, "\r\n", body);
  }

 private:
  void Accept() {
    while (!stop_) {
      SOCKET c = ::accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      ++accepted_;
      std::lock_guard lk(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(SOCKET c) {
    std::string in;
    char buf[4096];
    for (;;) {
      auto end = in.find("\r\n\r\n");
      while (end == std::string::npos) {
        int n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
        end = in.find("\r\n\r\n");
      }
      Seen s;
      s.head = in.substr(0, end + 2);
      auto sp1 = s.head.find(' ');
      auto sp2 = s.head.find(' ', sp1 + 1);
      s.method = s.head.substr(0, sp1);
      s.target = s.head.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t length = 0;
      std::string lower = ToLower(s.head);
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoul(lower.substr(at + 17));
      while (in.size() < end + 4 + length) {
        int n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      s.body = in.substr(end + 4, length);
      in.erase(0, end + 4 + length);
      {
        std::lock_guard lk(mu_);
        seen_.push_back(s);
      }
      std::string out = handler_(s);
      bool hold = out.empty() || out.ends_with(kHoldRest);
      if (!out.empty() && hold) out.resize(out.size() - kHoldRest.size());
      if (!out.empty() && ::send(c, out.data(), static_cast<int>(out.size()), 0) < 0) return;
      if (hold) {  // hold the rest until the server ends
        while (!stop_) std::this_thread::sleep_for(10ms);
        return;
      }
    }
  }

  Handler handler_;
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread loop_;
  mutable std::mutex mu_;
  std::vector<SOCKET> conns_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
};

// A DNS server on 127.0.0.1 that answers A queries for one name with one
// address, or stays silent.
class FakeDNS {
 public:
  FakeDNS(std::string name, std::string addr, bool silent = false)
      : name_(std::move(name)), addr_(std::move(addr)), silent_(silent) {
    sock_ = Bound(SOCK_DGRAM, port_);
    loop_ = std::thread([this] { Run(); });
  }
  ~FakeDNS() {
    stop_ = true;
    closesocket(sock_);
    loop_.join();
  }
  AddrPort Addr() const { return AddrPort(IPAddr::V4(127, 0, 0, 1), port_); }
  int Asked() const { return asked_.load(); }

 private:
  void Run() {
    char buf[512];
    while (!stop_) {
      sockaddr_in from{};
      int flen = sizeof from;
      int n = ::recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 17) continue;
      ++asked_;
      if (silent_) continue;
      std::string name;
      std::size_t i = 12;
      while (i < static_cast<std::size_t>(n) && buf[i] != 0) {
        std::size_t len = static_cast<unsigned char>(buf[i]);
        if (!name.empty()) name += '.';
        name.append(buf + i + 1, len);
        i += len + 1;
      }
      std::string out(buf, i + 5);
      bool known = name == name_;
      out[2] = static_cast<char>(0x81);
      out[3] = static_cast<char>(known ? 0x80 : 0x83);
      out[7] = known ? 1 : 0;
      if (known) {
        in_addr a{};
        ::inet_pton(AF_INET, addr_.c_str(), &a);
        const char rr[] = {'\xc0', '\x0c', 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        out.append(rr, sizeof rr);
        out.append(reinterpret_cast<const char*>(&a), 4);
      }
      ::sendto(sock_, out.data(), static_cast<int>(out.size()), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  std::string name_, addr_;
  bool silent_;
  SOCKET sock_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0};
  std::thread loop_;
};

std::uint16_t ClosedPort() {
  std::uint16_t port = 0;
  SOCKET s = Bound(SOCK_STREAM, port);
  closesocket(s);
  return port;
}

HTTPRequest Get(const std::string& url, Duration timeout = 5s) {
  HTTPRequest r;
  r.method = "GET";
  r.url = url;
  r.limit = 1 << 20;
  r.error_limit = 1 << 16;
  r.timeout = timeout;
  return r;
}

TEST(WinHTTP, RequestsGoAsGivenAndEveryStatusIsAnAnswer) {
  FakeHTTP srv([](const Seen& s) {
    if (s.target == "/moved") return FakeHTTP::Answer(302, "", "Location: /elsewhere\r\n");
    if (s.target == "/none") return FakeHTTP::Answer(204, "");
    return FakeHTTP::Answer(s.method == "DELETE" ? 404 : 200, Cat("echo:", s.body));
  });
  auto t = NewTransport({});
  auto ctx = Context::Background();
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"GET", "/v1/games/a%2Fb%20c?email=a%2Bb+c", std::nullopt, {{"Authorization", "Bearer tok"}}, 200, "echo:"},
      {"POST", "/v1/connect", std::string(R"({"k":1})"), {{"Content-Type", "application/json"}}, 200,
       R"(echo:{"k":1})"},
      {"POST", "/v1/auth/logout", std::nullopt, {}, 200, "echo:"},
      {"DELETE", "/v1/account/devices/x", std::nullopt, {}, 404, "echo:"},
      {"GET", "/moved", std::nullopt, {}, 302, ""},  // never followed
      {"GET", "/none", std::nullopt, {}, 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HTTPRequest r = Get(srv.URL(c.path));
    r.method = c.method;
    r.body = c.body;
    r.headers = c.headers;
    auto resp = t->Do(*ctx, r);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.answer);
    EXPECT_FALSE(resp->cut);
    Seen s = srv.Requests().back();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.target, c.path);
    EXPECT_EQ(s.body, c.body.value_or(""));
    std::string head = ToLower(s.head);
    for (const auto& [k, v] : c.headers) EXPECT_NE(s.head.find(Cat(k, ": ", v, "\r\n")), std::string::npos) << s.head;
    if (c.headers.empty()) {
      EXPECT_EQ(head.find("content-type"), std::string::npos) << s.head;
    }
    EXPECT_EQ(head.find("cookie"), std::string::npos);
  }
  EXPECT_EQ(srv.Requests().size(), std::size(cases));
  // The connection is kept for the next request.
  EXPECT_LT(srv.Connections(), static_cast<int>(std::size(cases)));
}

// Each send hands WinHTTP the request's own context, which the callbacks
// are given from then on: a send with none would leave them without it.
TEST(WinHTTP, TheSendCarriesTheRequestsContext) {
  FakeHTTP srv([](const Seen&) { return FakeHTTP::Answer(200, "ok"); });
  std::vector<std::uintptr_t> sent;
  ObserveWinHTTPSendsForTests([&sent](std::uintptr_t c) { sent.push_back(c); });
  auto resp = NewTransport({})->Do(*Context::Background(), Get(srv.URL("/")));
  ObserveWinHTTPSendsForTests({});
  ASSERT_TRUE(resp) << resp.error().Text();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0], 0u);
}

TEST(WinHTTP, BodiesAreCutAtTheirLimit) {
  FakeHTTP srv([](const Seen& s) {
    return FakeHTTP::Answer(s.target == "/err" ? 502 : 200, std::string(200000, s.target == "/err" ? 'e' : 'o'));
  });
  auto t = NewTransport({});
  auto ctx = Context::Background();
  struct Case {
    std::string path;
    std::size_t limit, error_limit;
    std::size_t kept;
    bool cut;
  };
  const Case cases[] = {
      {"/ok", 1000, 10, 1000, true},
      {"/ok", 200000, 10, 200000, false},
      {"/err", 1 << 20, 65536, 65536, true},
      {"/ok", 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Cat(c.path, " ", c.limit));
    HTTPRequest r = Get(srv.URL(c.path));
    r.limit = c.limit;
    r.error_limit = c.error_limit;
    auto resp = t->Do(*ctx, r);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->body.size(), c.kept);
    EXPECT_EQ(resp->cut, c.cut);
  }

  // A sink takes a 200 answer's body piece by piece, may end it early, and
  // sees nothing of an error's body.
  struct SinkCase {
    std::string path;
    std::size_t limit, stop_after;
    std::size_t sunk, body;
    bool cut;
  };
  const SinkCase sinks[] = {
      {"/ok", 1 << 20, SIZE_MAX, 200000, 0, false},
      {"/ok", 150000, SIZE_MAX, 150000, 0, true},
      {"/ok", 1 << 20, 1, 0, 0, true},  // the first piece's size varies
      {"/err", 1 << 20, SIZE_MAX, 0, 10, true},
  };
  for (const SinkCase& c : sinks) {
    SCOPED_TRACE(Cat(c.path, " ", c.limit, " ", c.stop_after));
    HTTPRequest r = Get(srv.URL(c.path));
    r.limit = c.limit;
    r.error_limit = 10;
    std::string got;
    std::size_t pieces = 0;
    r.sink = [&](std::string_view p) {
      got += p;
      return ++pieces < c.stop_after;
    };
    auto resp = t->Do(*ctx, r);
    ASSERT_TRUE(resp) << resp.error().Text();
    if (c.stop_after == 1) {
      EXPECT_EQ(pieces, 1u);
    } else {
      EXPECT_EQ(got.size(), c.sunk);
    }
    EXPECT_EQ(got.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(resp->body.size(), c.body);
    EXPECT_EQ(resp->cut, c.cut);
  }
}

TEST(WinHTTP, TimeOutAndCancellationEndAHeldAnswer) {
  FakeHTTP srv([](const Seen&) { return std::string(); });
  auto t = NewTransport({});
  {
    auto resp = t->Do(*Context::Background(), Get(srv.URL("/slow"), 300ms));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Code(), Errc::Timeout) << resp.error().Text();
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread stop([c = std::move(cancel)]() mutable {
      std::this_thread::sleep_for(200ms);
      c();
    });
    // The request's own time would end a call that the cancellation did not.
    auto resp = t->Do(*ctx, Get(srv.URL("/slow"), 1h));
    stop.join();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Code(), Errc::Cancelled) << resp.error().Text();
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    auto resp = t->Do(*ctx, Get(srv.URL("/slow")));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Code(), Errc::Cancelled);
  }
}

// Requests ended by their deadline or their context at each point of the
// exchange (connecting, waiting for the headers, halfway through the body)
// end at once, with the end's reason (a request of an hour ended by its
// context would otherwise hold the test), and each one's handle is reported
// closed, so that nothing WinHTTP could still write to is freed before.
TEST(WinHTTP, EndedRequestsEndAtOnceAndTheirHandlesAreReportedClosed) {
  auto srv = std::make_unique<FakeHTTP>([](const Seen& s) {
    if (s.target == "/half")
      return Cat("HTTP/1.1 200 X\r\nContent-Length: 100000\r\n\r\n", std::string(70000, 'x'), FakeHTTP::kHoldRest);
    return std::string();
  });
  // A listener that never accepts: the connection waits in its backlog.
  std::uint16_t full = 0;
  SOCKET backlog = Bound(SOCK_STREAM, full);
  ::listen(backlog, 1);
  auto t = NewTransport({});
  for (int round = 0; round < 3; ++round) {
    for (std::string path : {"/held", "/half"}) {
      SCOPED_TRACE(Cat(path, " round ", round));
      auto timed = t->Do(*Context::Background(), Get(srv->URL(path), 200ms));
      ASSERT_FALSE(timed);
      EXPECT_EQ(timed.error().Code(), Errc::Timeout) << timed.error().Text();

      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      std::thread stop([c = std::move(cancel)]() mutable {
        std::this_thread::sleep_for(100ms);
        c();
      });
      auto cancelled = t->Do(*ctx, Get(srv->URL(path), 1h));
      stop.join();
      ASSERT_FALSE(cancelled);
      EXPECT_EQ(cancelled.error().Code(), Errc::Cancelled) << cancelled.error().Text();
    }
  }
  auto wait = t->Do(*Context::Background(), Get(Cat("http://127.0.0.1:", full, "/"), 200ms));
  EXPECT_FALSE(wait);
  t.reset();
  // wine ends a call in progress at the connection's end, not at the
  // handle's closing; Windows cancels it with the handle.
  srv.reset();
  for (int i = 0; i < 3000 && OpenWinHTTPRequests() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(OpenWinHTTPRequests(), 0);
  closesocket(backlog);
}

TEST(WinHTTP, FailuresToGetAnAnswer) {
  auto t = NewTransport({});
  auto ctx = Context::Background();
  auto refused = t->Do(*ctx, Get(Cat("http://127.0.0.1:", ClosedPort(), "/v1/edges")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), Errc::Unavailable) << refused.error().Text();
  for (std::string url : {"127.0.0.1/v1", "ftp://127.0.0.1/x", "http:///x", "http://a@127.0.0.1/", "http://h:99999/",
                          "http://[::1/x", "http://h/a b"}) {
    auto r = t->Do(*ctx, Get(url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().Code(), Errc::Invalid) << url;
  }
}

TEST(WinHTTP, FallbackResolversServeANameTheSystemCannot) {
  FakeHTTP srv([](const Seen&) { return FakeHTTP::Answer(200, "ok"); });
  FakeDNS silent("svc.velmo-test.invalid", "127.0.0.1", true);
  FakeDNS dns("svc.velmo-test.invalid", "127.0.0.1");
  TransportOptions o;
  o.fallback_dns = {silent.Addr(), dns.Addr()};
  o.lookup_bound = 500ms;
  auto t = NewTransport(o);
  auto ctx = Context::Background();
  const std::string url = Cat("http://svc.velmo-test.invalid:", srv.Port(), "/v1/network");
  auto resp = t->Do(*ctx, Get(url, 10s));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "ok");
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_NE(srv.Requests()[0].head.find(Cat("Host: svc.velmo-test.invalid:", srv.Port(), "\r\n")), std::string::npos)
      << srv.Requests()[0].head;
  // The addresses found are kept: the next request asks nobody.
  int asked = silent.Asked() + dns.Asked();
  ASSERT_TRUE(t->Do(*ctx, Get(url, 10s)));
  EXPECT_EQ(silent.Asked() + dns.Asked(), asked);

  // Without fallback, or when no resolver knows the name, the system's
  // failure is the answer.
  for (auto fallback : {std::vector<AddrPort>{}, std::vector<AddrPort>{dns.Addr()}}) {
    TransportOptions none;
    none.fallback_dns = fallback;
    auto r = NewTransport(none)->Do(*ctx, Get(Cat("http://other.velmo-test.invalid:", srv.Port(), "/"), 10s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), Errc::Unavailable) << r.error().Text();
  }
}

// wine's own exports that map between Windows and Unix paths; absent on
// Windows itself.
using ToUnixPath = char*(CDECL*)(LPCWSTR);
using ToDosPath = WCHAR*(CDECL*)(LPCSTR);
ToUnixPath WineToUnix() {
  return win::ExportAs<ToUnixPath>(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
}
ToDosPath WineToDos() { return win::ExportAs<ToDosPath>(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name"); }

constexpr const char* kServiceName = "svc.velmo-test.invalid";

// The TLS servers of testdata/tls_server.py, started as a Linux program,
// with their root in the current user's root store while they run. Only wine
// runs a Linux program, and only wine takes a root into that store without
// asking the user.
class TLSServers {
 public:
  TLSServers() {
    ToUnixPath to_unix = WineToUnix();
    ToDosPath to_dos = WineToDos();
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    dir_ = std::filesystem::path(tmp) / Cat("velmo-tls-", GetCurrentProcessId());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_, ec);
    char* unix_dir = to_unix(dir_.wstring().c_str());
    WCHAR* python = to_dos("/usr/bin/python3");
    if (!unix_dir || !python) {
      why = "no Unix path for the test's folder or python3";
      return;
    }
    std::wstring cmd = win::Wide(Cat("python3 \"", VELMO_TLS_SERVER, "\" \"", unix_dir, "\" ", kServiceName));
    std::wstring program = python;
    HeapFree(GetProcessHeap(), 0, unix_dir);
    HeapFree(GetProcessHeap(), 0, python);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      why = Cat("python3 does not start: ", GetLastError());
      return;
    }
    // wine gives no handle to wait on for a Linux program: the server
    // writes its ports once it listens (making the certificates takes it a
    // few seconds) and ends itself once told.
    if (pi.hProcess) CloseHandle(pi.hProcess);
    if (pi.hThread) CloseHandle(pi.hThread);
    started_ = true;
    for (int i = 0; i < 1200 && !std::filesystem::exists(dir_ / "ports"); ++i) Sleep(100);
    std::ifstream ports(dir_ / "ports");
    if (!(ports >> named >> other >> stray)) {
      std::ifstream log(dir_ / "log");
      why = Cat("no ports from the server: ", std::string((std::istreambuf_iterator<char>(log)), {}));
      return;
    }
    std::ifstream der(dir_ / "root.der", std::ios::binary);
    std::string root((std::istreambuf_iterator<char>(der)), std::istreambuf_iterator<char>());
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!store_ ||
        !CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(root.data()),
                                          static_cast<DWORD>(root.size()), CERT_STORE_ADD_REPLACE_EXISTING, &root_)) {
      why = Cat("the root does not go into the store: ", GetLastError());
      return;
    }
    ok = true;
  }
  ~TLSServers() {
    if (root_) CertDeleteCertificateFromStore(root_);
    if (store_) CertCloseStore(store_, 0);
    if (started_) {
      std::ofstream(dir_ / "stop").put('\n');
    } else {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  TLSServers(const TLSServers&) = delete;
  TLSServers& operator=(const TLSServers&) = delete;

  std::string URL(std::uint16_t port, const std::string& path) const {
    return Cat("https://", kServiceName, ":", port, path);
  }

  bool ok = false;
  std::string why;
  // Serves the service's certificate to a handshake that names the service
  // and another name's to any other; another name's always; the service's
  // from a root nobody trusts.
  std::uint16_t named = 0, other = 0, stray = 0;

 private:
  std::filesystem::path dir_;
  bool started_ = false;  // then the server removes the folder when it ends
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT root_ = nullptr;
};

class SchannelFallback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (WineToUnix() && WineToDos()) servers_ = new TLSServers;
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override {
    if (!servers_)
      GTEST_SKIP() << "runs under wine only: its server is a Linux program and its root goes into the user's root "
                      "store, which on Windows asks the user";
    ASSERT_TRUE(servers_->ok) << servers_->why;
    TransportOptions o;
    o.fallback_dns = {dns_.Addr()};
    o.lookup_bound = 2s;
    transport_ = NewTransport(o);
  }
  static TLSServers* servers_;
  FakeDNS dns_{kServiceName, "127.0.0.1"};
  std::shared_ptr<HTTPTransport> transport_;
};
TLSServers* SchannelFallback::servers_ = nullptr;

TEST_F(SchannelFallback, TheHandshakeNamesTheServiceAndTheAnswerComesInEveryFraming) {
  const TLSServers& srv = *servers_;
  const std::string host = Cat(kServiceName, ":", srv.named);
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"GET", "/length?x=a%2Fb", std::nullopt},
      {"POST", "/chunked", std::string(R"({"k":1})")},
      {"POST", "/close", std::string(5000, 'b')},
      {"POST", "/length", std::nullopt},
      // Many records each way: several in one read, and records cut
      // between reads.
      {"POST", "/length", std::string(300000, 'x')},
      {"POST", "/chunked", std::string(300000, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Cat(c.method, " ", c.path, " body ", c.body ? c.body->size() : 0));
    HTTPRequest r = Get(srv.URL(srv.named, c.path), 20s);
    r.method = c.method;
    r.body = c.body;
    r.headers = {{"Content-Type", "application/json"}};
    auto resp = transport_->Do(*Context::Background(), r);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, Cat("sni=", kServiceName, " host=", host, " method=", c.method, " target=", c.path,
                              " body=", c.body.value_or("")));
    EXPECT_FALSE(resp->cut);
  }
  EXPECT_GE(dns_.Asked(), 1);

  // The body's limit holds on this path too.
  HTTPRequest small = Get(srv.URL(srv.named, "/chunked"), 20s);
  small.limit = 10;
  auto cut = transport_->Do(*Context::Background(), small);
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_EQ(cut->body, Cat("sni=", kServiceName).substr(0, 10));
  EXPECT_TRUE(cut->cut);
}

// wine's Schannel answers a server's request for a client certificate by
// itself, so the rule is tried alone: the first request is answered once
// with the credentials given (no certificate), a second ends the handshake.
TEST(Schannel, AServerThatAsksForAClientCertificateIsAnsweredOnceWithoutOne) {
  const unsigned long flags = 0x8c11c;  // the handshake's own
  auto once = WithoutClientCertificate(flags);
  ASSERT_TRUE(once);
  EXPECT_EQ(*once, flags | 0x80);  // ISC_REQ_USE_SUPPLIED_CREDS
  EXPECT_FALSE(WithoutClientCertificate(*once));
}

TEST_F(SchannelFallback, ACertificateForAnotherNameOrFromNoTrustedRootFails) {
  const TLSServers& srv = *servers_;
  struct Case {
    std::uint16_t port;
    std::string says;
  };
  const Case cases[] = {
      {srv.other, "the server's certificate is not valid for its name"},
      {srv.stray, "the server's certificate is not trusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    auto r = transport_->Do(*Context::Background(), Get(srv.URL(c.port, "/length"), 20s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), Errc::Unavailable);
    EXPECT_NE(r.error().Text().find(c.says), std::string::npos) << r.error().Text();
  }
}

TEST_F(SchannelFallback, AnAddressThatRefusesMovesOnToTheNextResolver) {
  const TLSServers& srv = *servers_;
  FakeDNS nowhere(kServiceName, "127.0.0.2");  // nothing listens there
  TransportOptions o;
  o.fallback_dns = {nowhere.Addr(), dns_.Addr()};
  o.lookup_bound = 2s;
  auto resp = NewTransport(o)->Do(*Context::Background(), Get(srv.URL(srv.named, "/length"), 20s));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(nowhere.Asked(), 1);
  EXPECT_EQ(dns_.Asked(), 1);
}

TEST_F(SchannelFallback, TimeOutAndCancellationEndAHeldAnswer) {
  const TLSServers& srv = *servers_;
  auto timed = transport_->Do(*Context::Background(), Get(srv.URL(srv.named, "/hold"), 3s));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().Code(), Errc::Timeout) << timed.error().Text();

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread stop([c = std::move(cancel)]() mutable {
    std::this_thread::sleep_for(1s);
    c();
  });
  auto ended = transport_->Do(*ctx, Get(srv.URL(srv.named, "/hold"), 60s));
  stop.join();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Code(), Errc::Cancelled) << ended.error().Text();
}

TEST(WinsockDNS, LookupA) {
  FakeDNS dns("edge.example", "192.0.2.7");
  auto ctx = Context::Background();
  auto found = LookupA(*ctx, dns.Addr(), "edge.example", 2s);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0], IPAddr::V4(192, 0, 2, 7));
  auto unknown = LookupA(*ctx, dns.Addr(), "nothing.example", 2s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Code(), Errc::NotFound);

  // A silent server: the query is sent again until the bound passes, and a
  // cancelled context ends the wait at once.
  FakeDNS silent("edge.example", "192.0.2.7", true);
  auto timed = LookupA(*ctx, silent.Addr(), "edge.example", 1500ms);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().Code(), Errc::Timeout);
  EXPECT_GE(silent.Asked(), 2);
  auto [cctx, cancel] = Context::WithCancel(Context::Background());
  std::thread stop([c = std::move(cancel)]() mutable {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto ended = LookupA(*cctx, silent.Addr(), "edge.example", 60s);
  stop.join();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Code(), Errc::Cancelled);
}

}  // namespace
}  // namespace velmo::apiclient
