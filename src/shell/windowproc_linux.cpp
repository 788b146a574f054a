// The window's process of a user the program serves (see window_linux.h):
// GTK, WebKit and its web processes, the folder picker and the boxes live
// here, as that user. The page's calls and pictures go over the socket to the
// program, which answers each once; its controls come back the same way. The
// socket's end, from either side, ends the window.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/strings.h"
#include "shell/link_linux.h"
#include "shell/window_linux.h"

namespace velmo::shell {
namespace {

// The window's host over the socket.
class LinkHost final : public Host {
 public:
  LinkHost(Link& link, std::vector<std::string> names) : link_(link), names_(std::move(names)) {}

  std::vector<std::string> Names() const override { return names_; }
  bool Call(std::string name, std::string args, std::function<void(Reply)> done) override {
    Msg m{.t = "call"};
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      m.num = {{"id", next_}};
      calls_[next_++] = std::move(done);
    }
    m.str = {{"name", std::move(name)}, {"args", std::move(args)}};
    if (!link_.Send(m)) Answer(m.num["id"], Reply{false, "error|Программа не отвечает"});
    return true;
  }
  void Picture(const Request& r, std::function<void(const Response&)> done) override {
    Msg m{.t = "picture"};
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        done(Response{503, "text/plain; charset=utf-8", "closing"});
        return;
      }
      m.num = {{"id", next_}};
      pictures_[next_++] = std::move(done);
    }
    m.str = {{"method", r.method}, {"path", r.path}, {"query", r.query}};
    if (!link_.Send(m)) AnswerPicture(m.num["id"], Response{503, "text/plain; charset=utf-8", "unavailable"});
  }
  Result<void> Browse(const std::string& url) override {
    if (!link_.Send(Msg{.t = "browse", .str = {{"url", url}}})) return Fail(Errc::Closed, "the program has gone");
    return Ok();
  }
  void Log(Level l, std::string_view msg, std::vector<Attr> attrs) override {
    Msg m{.t = "log", .str = {{"msg", std::string(msg)}}, .num = {{"level", static_cast<int>(l)}}};
    for (auto& a : attrs) m.pairs.emplace_back(std::move(a.key), std::move(a.value));
    link_.Send(m);
  }
  void Close() override { Drop(); }

  // The program's answers, each to the one that waits for it.
  void Answer(std::int64_t id, Reply r) {
    std::function<void(Reply)> done;
    {
      std::lock_guard lk(mu_);
      auto it = calls_.find(id);
      if (it == calls_.end()) return;
      done = std::move(it->second);
      calls_.erase(it);
    }
    done(std::move(r));
  }
  void AnswerPicture(std::int64_t id, const Response& r) {
    std::function<void(const Response&)> done;
    {
      std::lock_guard lk(mu_);
      auto it = pictures_.find(id);
      if (it == pictures_.end()) return;
      done = std::move(it->second);
      pictures_.erase(it);
    }
    done(r);
  }
  // Takes no more; what waits is answered now.
  void Drop() {
    std::map<std::int64_t, std::function<void(Reply)>> calls;
    std::map<std::int64_t, std::function<void(const Response&)>> pictures;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      calls.swap(calls_);
      pictures.swap(pictures_);
    }
    for (auto& [id, done] : calls) done(Reply{false, "error|Окно закрывается"});
    for (auto& [id, done] : pictures) done(Response{503, "text/plain; charset=utf-8", "closing"});
  }

 private:
  Link& link_;
  std::vector<std::string> names_;
  std::mutex mu_;  // a leaf: no call out under it
  std::map<std::int64_t, std::function<void(Reply)>> calls_;
  std::map<std::int64_t, std::function<void(const Response&)>> pictures_;
  std::int64_t next_ = 1;
  bool closed_ = false;
};

// The program's messages until the link ends, which closes the window.
void Listen(const WindowApi& gtk, Link& link, LinkHost& host, Control& window) {
  for (;;) {
    auto m = link.Receive();
    if (!m) break;
    if (m->t == "reply") {
      auto id = m->Num("id");
      if (!id) break;
      host.Answer(*id, Reply{m->Num("ok").value_or(0) != 0, m->Str("text").value_or("")});
    } else if (m->t == "picture") {
      auto id = m->Num("id");
      if (!id) break;
      Response r{.status = static_cast<int>(m->Num("status").value_or(502)), .contentType = m->Str("type").value_or("")};
      auto body = Base64Decode(m->Str("body").value_or(""));
      if (!body) r = Response{502, "text/plain; charset=utf-8", "bad picture"};
      else r.body.assign(body->begin(), body->end()), r.headers = std::move(m->pairs);
      host.AnswerPicture(*id, r);
    } else if (m->t == "quit") {
      window.Quit();
    } else if (m->t == "show") {
      window.Show();
    } else if (m->t == "pickdir") {
      auto id = m->Num("id");
      if (!id) break;
      // The picker runs on the window's thread; the program waits for it.
      gtk.onUI([&link, &window, id = *id, title = m->Str("title").value_or(""), start = m->Str("start").value_or("")] {
        auto r = window.PickDir(title, start);
        Msg a{.t = "picked", .num = {{"id", id}}};
        if (r) a.str = {{"path", *r}};
        else a.str = {{"error", r.error().Text()}};
        link.Send(a);
      });
    } else {
      break;
    }
  }
  host.Drop();
  window.Quit();
}

}  // namespace

int WindowProcess(std::span<const Asset> assets) {
  // Only a process of the user's own runs the window so; root keeps its
  // window in its own process.
  if (::geteuid() == 0) {
    std::fputs("the window's process never runs as root\n", stderr);
    return 2;
  }
  Link link(kWindowFd);
  auto loaded = Gtk();
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().Text().c_str());
    return 1;  // the program logs the connection's end
  }
  const WindowApi& gtk = **loaded;
  auto hello = link.Receive();
  // Asked for the web engine's version first, the process stays for the
  // window or the box that the program asks for next.
  while (hello && hello->t == "version") {
    link.Send(Msg{.t = "version", .str = {{"text", gtk.runtimeVersion()}}});
    hello = link.Receive();
  }
  if (!hello) return 1;
  if (hello->t == "box") {
    const auto kind = hello->Num("kind").value_or(0);
    if (kind < 0 || kind > static_cast<int>(BoxKind::Question)) return 1;
    const bool yes = gtk.initGtk() && gtk.showBox(static_cast<BoxKind>(kind), hello->Str("caption").value_or("Velmo"),
                                                  hello->Str("text").value_or(""));
    link.Send(Msg{.t = "answer", .num = {{"yes", yes ? 1 : 0}}});
    return 0;
  }
  if (hello->t != "window") return 1;
  if (!gtk.initGtk()) {
    link.Send(Msg{.t = "nodisplay"});
    return 1;
  }
  Options o;
  o.title = hello->Str("title").value_or("Velmo");
  auto num = [&](const char* k, int def) { return static_cast<int>(hello->Num(k).value_or(def)); };
  o.width = num("width", o.width), o.height = num("height", o.height);
  o.minWidth = num("minWidth", o.minWidth), o.minHeight = num("minHeight", o.minHeight);
  o.debug = num("debug", 0) != 0;
  o.assets = assets;
  LinkHost host(link, std::move(hello->list));
  std::thread listener;
  o.onStart = [&](Control& c) { listener = std::thread([&gtk, &link, &host, &c] { Listen(gtk, link, host, c); }); };
  auto r = gtk.runWindow(std::move(o), host);
  if (!r && r.error().Code() == Errc::Closed) link.Send(Msg{.t = "crashed"});
  else link.Send(Msg{.t = "closed"});
  link.Shutdown();
  if (listener.joinable()) listener.join();
  return r || r.error().Code() == Errc::Closed ? 0 : 1;
}

}  // namespace velmo::shell
