// The program's side of a window that runs as the user the program serves:
// it starts the window's process, answers its calls and pictures as the
// window in this process would, and passes the window's controls both ways.
// Everything that comes over the socket is the user's input: the operations
// check their arguments as for the page, a picture is only ever one under
// "/icons/", a log line only one of the window's own. A message that is not
// of the form ends the connection, and with it the window.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/strings.h"
#include "base/userdirs.h"
#include "shell/assets.h"
#include "shell/link_linux.h"
#include "shell/pictures.h"
#include "shell/pool.h"
#include "shell/window_linux.h"

namespace velmo::shell {
namespace {

// The window's log lines the program keeps, and the bounds of their values.
constexpr std::string_view kWindowLines[] = {
    "window open",   "window shown",       "page shown",         "page loaded",
    "first paint",   "window function",    "navigation refused", "open in the browser",
    "web view process ended", "page call from another origin refused",
};
constexpr std::size_t kMaxAttrs = 8, kMaxAttrText = 2048;
// How long a closed window's process may take to end before it is killed.
constexpr auto kEndLimit = std::chrono::seconds(5);

// Ends the process (ours, not yet reaped) within the limit, killing it past that.
void Reap(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
  for (;;) {
    pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A stop request from the system (SIGTERM, SIGINT) closes the window like
// its close button, while the window is there.
class StopWatch {
 public:
  explicit StopWatch(std::function<void()> stop) : stop_(std::move(stop)) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    write_ = pipe_[1];
    struct sigaction sa{};
    sa.sa_handler = [](int) {
      const int e = errno;
      const char c = 's';
      (void)!::write(write_, &c, 1);
      errno = e;
    };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    ::sigaction(SIGINT, &sa, &oldInt_);
    thread_ = std::thread([this] {
      char c = 0;
      for (;;) {
        ssize_t n = ::read(pipe_[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || c == 'x') return;
        stop_();
      }
    });
  }
  ~StopWatch() {
    if (!thread_.joinable()) return;
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGINT, &oldInt_, nullptr);
    const char c = 'x';
    (void)!::write(pipe_[1], &c, 1);
    thread_.join();
    // The write end stays open: a signal caught just now still has a place to go.
    ::close(pipe_[0]);
  }

 private:
  static inline std::atomic<int> write_{-1};
  std::function<void()> stop_;
  int pipe_[2] = {-1, -1};
  struct sigaction oldTerm_{}, oldInt_{};
  std::thread thread_;
};

class UserWindow final : public Control {
 public:
  UserWindow(Options o, Started s)
      : opts_(std::move(o)),
        binding_(opts_.operations),
        pool_(opts_.workers),
        pictures_([assets = opts_.assets, icons = opts_.icons](const Request& r) { return shell::Serve(assets, icons, r); },
                  PictureLane::Options{.threads = opts_.pictureWorkers}),
        link_(s.fd),
        pid_(s.pid) {}

  Result<void> Serve();

  void Quit() override {
    if (!closing_) link_.Send(Msg{.t = "quit"});
  }
  bool Show() override {
    if (closing_) return false;
    return link_.Send(Msg{.t = "show"});
  }
  Result<void> Browse(const std::string& url) override { return OpenInBrowser(url); }
  Result<std::string> PickDir(const std::string& title, const std::string& start) override;

 private:
  // One message from the window; an error ends the connection.
  Result<void> Take(const Msg& m);
  Result<void> OnCall(const Msg& m);
  Result<void> OnPicture(const Msg& m);
  Result<void> OnPicked(const Msg& m);
  Result<void> OnLog(const Msg& m);

  Options opts_;
  Binding binding_;
  WorkerPool pool_;
  PictureLane pictures_;
  Link link_;
  pid_t pid_;
  std::atomic<bool> closing_{false};
  bool crashed_ = false, closed_ = false, noDisplay_ = false;
  std::mutex mu_;  // a leaf
  std::map<std::int64_t, std::shared_ptr<std::promise<Result<std::string>>>> picks_;
  std::int64_t nextPick_ = 1;
};

Result<void> UserWindow::Serve() {
  Msg hello{.t = "window"};
  hello.str = {{"title", opts_.title}};
  hello.num = {{"width", opts_.width},         {"height", opts_.height}, {"minWidth", opts_.minWidth},
               {"minHeight", opts_.minHeight}, {"debug", opts_.debug ? 1 : 0}};
  hello.list = binding_.Names();
  if (!link_.Send(hello)) {
    Reap(pid_);
    return Fail(Errc::Unavailable, "the window's process did not take its start");
  }
  std::optional<Error> broken;
  {
    if (opts_.onStart) opts_.onStart(*this);
    StopWatch stop([this] { Quit(); });
    for (;;) {
      auto m = link_.Receive();
      if (!m) {
        if (m.error().Code() != Errc::Closed) broken = m.error();
        break;
      }
      if (auto r = Take(*m); !r) {
        broken = r.error();
        break;
      }
      if (closed_ || crashed_) break;
    }
    closing_ = true;
  }
  link_.Shutdown();
  if (broken) opts_.log.Error("window connection ended", {{"error", *broken}});
  else if (!closed_ && !crashed_) opts_.log.Error("window process ended", {{"why", "its connection closed before the window did"}});
  {
    std::lock_guard lk(mu_);
    for (auto& [id, p] : picks_) p->set_value(Fail(Errc::Closed, "the window has closed"));
    picks_.clear();
  }
  pictures_.Close(Duration::zero());
  pool_.Close(std::chrono::seconds(5));
  if (opts_.onShutdown) opts_.onShutdown();
  Reap(pid_);
  if (noDisplay_) return Fail(Errc::Unavailable, "no display to open the window on");
  if (crashed_) return Fail(Errc::Closed, std::string(kCrashText));
  if (!closed_) return Fail(Errc::Closed, "the window's process ended");
  return Ok();
}

Result<void> UserWindow::Take(const Msg& m) {
  if (m.t == "call") return OnCall(m);
  if (m.t == "picture") return OnPicture(m);
  if (m.t == "picked") return OnPicked(m);
  if (m.t == "log") return OnLog(m);
  if (m.t == "browse") {
    auto url = m.Str("url");
    if (!url) return Fail(url.error());
    if (auto r = OpenInBrowser(*url); !r) opts_.log.Warn("open in the browser", {{"error", r.error()}});
    return Ok();
  }
  if (m.t == "closed") return closed_ = true, Ok();
  if (m.t == "nodisplay") return noDisplay_ = closed_ = true, Ok();
  if (m.t == "crashed") return crashed_ = true, Ok();
  return Fail(Errc::Invalid, Cat("malformed message: the kind ", Quote(m.t.substr(0, 64))));
}

Result<void> UserWindow::OnCall(const Msg& m) {
  auto id = m.Num("id");
  auto name = m.Str("name");
  auto args = m.Str("args");
  if (!id || !name || !args) return Fail(Errc::Invalid, "malformed message: a call without its id, name or arguments");
  bool queued = pool_.Submit([this, id = *id, name = std::move(*name), args = std::move(*args)] {
    auto t0 = std::chrono::steady_clock::now();
    Reply r = binding_.Call(name, args);
    auto took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - t0);
    opts_.log.Debug("call", {{"name", name}, {"ok", r.ok}, {"took", took}});
    Msg a{.t = "reply"};
    a.num = {{"id", id}, {"ok", r.ok ? 1 : 0}};
    a.str = {{"text", std::move(r.text)}};
    if (!link_.Send(a) && !closing_) {
      a.num["ok"] = 0;
      a.str["text"] = "error|Ответ слишком велик";
      link_.Send(a);
    }
  });
  if (!queued) {
    Msg a{.t = "reply"};
    a.num = {{"id", *id}, {"ok", 0}};
    a.str = {{"text", "error|Окно закрывается"}};
    link_.Send(a);
  }
  return Ok();
}

Result<void> UserWindow::OnPicture(const Msg& m) {
  auto id = m.Num("id");
  auto path = m.Str("path");
  if (!id || !path) return Fail(Errc::Invalid, "malformed message: a picture without its id or path");
  auto answer = [this, id = *id](const Response& r) {
    Msg a{.t = "picture"};
    a.num = {{"id", id}, {"status", r.status}};
    a.str = {{"type", r.contentType},
             {"body", Base64Encode({reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()})}};
    a.pairs = r.headers;
    if (!link_.Send(a) && !closing_) link_.Send(Msg{.t = "picture", .num = {{"id", id}, {"status", 502}}});
  };
  Request req{.method = "GET", .path = *path, .query = m.Str("query").value_or("")};
  if (auto method = m.Str("method")) req.method = *method;
  // Only the page's pictures come this way; the page's own files the window has.
  if (!req.path.starts_with("/icons/")) {
    answer(Response{404, "text/plain; charset=utf-8", "not found"});
    return Ok();
  }
  pictures_.Serve(req, answer);
  return Ok();
}

Result<void> UserWindow::OnPicked(const Msg& m) {
  auto id = m.Num("id");
  if (!id) return Fail(id.error());
  std::shared_ptr<std::promise<Result<std::string>>> p;
  {
    std::lock_guard lk(mu_);
    auto it = picks_.find(*id);
    if (it == picks_.end()) return Ok();  // asked by no one: nothing waits for it
    p = std::move(it->second);
    picks_.erase(it);
  }
  if (auto path = m.Str("path")) p->set_value(*path);
  else p->set_value(Fail(Errc::IO, m.Str("error").value_or("the folder picker failed")));
  return Ok();
}

Result<void> UserWindow::OnLog(const Msg& m) {
  auto level = m.Num("level");
  auto msg = m.Str("msg");
  if (!level || !msg) return Fail(Errc::Invalid, "malformed message: a log line without its level or text");
  Level l = Level::Info;
  switch (*level) {
    case static_cast<int>(Level::Debug): l = Level::Debug; break;
    case static_cast<int>(Level::Info): l = Level::Info; break;
    case static_cast<int>(Level::Warn): l = Level::Warn; break;
    case static_cast<int>(Level::Error): l = Level::Error; break;
    default: return Fail(Errc::Invalid, "malformed message: a log line of no level");
  }
  bool known = false;
  for (auto k : kWindowLines) known = known || k == *msg;
  if (!known || m.pairs.size() > kMaxAttrs) return Fail(Errc::Invalid, "malformed message: a log line the window has not");
  std::vector<Attr> attrs;
  for (const auto& [k, v] : m.pairs) {
    // Names as the window's own lines have them: the record's form is not the window's to change.
    const bool name = !k.empty() && k.size() <= 32 &&
                      std::all_of(k.begin(), k.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
    if (!name || v.size() > kMaxAttrText) return Fail(Errc::Invalid, "malformed message: a log value of another form");
    attrs.emplace_back(k, v);
  }
  opts_.log.Log(l, *msg, attrs);
  return Ok();
}

Result<std::string> UserWindow::PickDir(const std::string& title, const std::string& start) {
  auto p = std::make_shared<std::promise<Result<std::string>>>();
  auto fut = p->get_future();
  Msg ask{.t = "pickdir"};
  {
    std::lock_guard lk(mu_);
    if (closing_) return Fail(Errc::Closed, "the window has closed");
    ask.num = {{"id", nextPick_}};
    picks_[nextPick_++] = p;
  }
  ask.str = {{"title", title}, {"start", start}};
  link_.Send(ask);
  return fut.get();  // as long as the user keeps the picker open, or until the window closes
}

}  // namespace

Result<std::optional<RunAs>> ServedAccount() {
  if (::geteuid() != 0) return std::optional<RunAs>{};
  const auto owner = TheUserDirs().Owner;
  if (!owner || owner->first == 0) return std::optional<RunAs>{};
  auto who = AccountOf(owner->first);
  if (!who) return Fail(who.error());
  return std::optional<RunAs>(std::move(*who));
}

Result<void> ServeWindow(Options opts, Started s) {
  // Outlives the run as the window does (shell_linux.cpp).
  static std::mutex mu;
  static std::vector<std::unique_ptr<UserWindow>> retired;
  UserWindow* w = nullptr;
  {
    std::lock_guard lk(mu);
    retired.push_back(std::make_unique<UserWindow>(std::move(opts), s));
    w = retired.back().get();
  }
  return w->Serve();
}

// A window's process started ahead, for the web engine's version, and kept
// for the window or box that follows: the engine is loaded once.
std::mutex g_aheadMu;
std::optional<Started> g_ahead;

Result<Started> TakeOrStart(const RunAs& who) {
  {
    std::lock_guard lk(g_aheadMu);
    if (g_ahead) return *std::exchange(g_ahead, std::nullopt);
  }
  return StartWindowProcess(who);
}

void PrepareForUser(const RunAs& who) {
  {
    std::lock_guard lk(g_aheadMu);
    if (g_ahead) return;
  }
  auto s = StartWindowProcess(who);
  if (!s) return;  // the window's start says why
  std::lock_guard lk(g_aheadMu);
  if (g_ahead) {
    ::close(s->fd);
    Reap(s->pid);
    return;
  }
  g_ahead = *s;
}

Result<void> RunForUser(Options opts, const RunAs& who) {
  auto s = TakeOrStart(who);
  if (!s) return Fail("the window", s.error());
  return ServeWindow(std::move(opts), *s);
}

std::string RuntimeVersionForUser(const RunAs& who) {
  auto s = TakeOrStart(who);
  if (!s) return {};
  std::string version;
  {
    Link link(::dup(s->fd));  // the socket stays open for the next start
    if (link.Send(Msg{.t = "version"}))
      if (auto m = link.Receive(); m && m->t == "version") version = m->Str("text").value_or("").substr(0, 64);
  }
  if (version.empty()) {
    ::close(s->fd);
    Reap(s->pid);
    return version;
  }
  std::lock_guard lk(g_aheadMu);
  if (g_ahead) {
    ::close(g_ahead->fd);
    Reap(g_ahead->pid);
  }
  g_ahead = *s;
  return version;
}

bool BoxForUser(const RunAs& who, BoxKind kind, const std::string& caption, const std::string& text) {
  auto s = TakeOrStart(who);
  if (!s) return false;  // the line on standard error is all
  bool yes = false;
  {
    Link link(s->fd);
    Msg box{.t = "box", .str = {{"caption", caption}, {"text", text}}, .num = {{"kind", static_cast<int>(kind)}}};
    if (link.Send(box)) {
      // Until the user closes the box: the process then answers and ends.
      while (auto m = link.Receive())
        if (m->t == "answer") yes = m->Num("yes").value_or(0) != 0;
    }
  }
  Reap(s->pid);
  return yes;
}

}  // namespace velmo::shell
