// The Linux window's start: in this process through the window library
// (shell_linux.cpp, loaded only here and only when a window is to be shown),
// or, run as root for a user, in a process of that user's
// (userwindow_linux.cpp). The page's calls and pictures of a window in this
// process run on the worker pool and the picture lane of LocalHost.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "shell/assets.h"
#include "shell/binding.h"
#include "shell/pictures.h"
#include "shell/pool.h"
#include "shell/shell.h"
#include "shell/window_linux.h"

namespace velmo::shell {

Result<void> OpenInBrowser(const std::string& url) {
  if (!BrowsableURL(url)) return Fail(Errc::Invalid, Cat("not a web address: ", Quote(url)));
  // The browser is the user's: started as the user this program serves,
  // never with root's rights.
  if (auto r = StartForUser("/usr/bin/xdg-open", {url}); !r) return Fail("xdg-open", r.error());
  return Ok();
}

namespace {

// The window's host in this process: the operations on the worker pool,
// the pictures on their lane.
class LocalHost final : public Host {
 public:
  explicit LocalHost(const Options& o)
      : log_(o.log),
        binding_(o.operations),
        pool_(o.workers),
        pictures_([assets = o.assets, icons = o.icons](const Request& r) { return Serve(assets, icons, r); },
                  PictureLane::Options{.threads = o.pictureWorkers}) {}

  std::vector<std::string> Names() const override { return binding_.Names(); }
  bool Call(std::string name, std::string args, std::function<void(Reply)> done) override {
    return pool_.Submit([this, name = std::move(name), args = std::move(args), done = std::move(done)] {
      auto t0 = std::chrono::steady_clock::now();
      Reply r = binding_.Call(name, args);
      auto took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - t0);
      log_.Debug("call", {{"name", name}, {"ok", r.ok}, {"took", took}});
      done(std::move(r));
    });
  }
  void Picture(const Request& r, std::function<void(const Response&)> done) override {
    pictures_.Serve(r, std::move(done));
  }
  Result<void> Browse(const std::string& url) override { return OpenInBrowser(url); }
  void Log(Level l, std::string_view msg, std::vector<Attr> attrs) override { log_.Log(l, msg, attrs); }
  void Close() override {
    // A picture still on its way is answered now, to a window that is gone;
    // no answer of the lane comes after this.
    pictures_.Close(Duration::zero());
    pool_.Close(std::chrono::seconds(5));
  }

 private:
  Logger log_;
  Binding binding_;
  WorkerPool pool_;
  PictureLane pictures_;
};

}  // namespace

Result<void> Run(Options opts) {
  // Run as root for a user, the window is a process of that user's, and
  // this one never opens the display.
  auto who = ServedAccount();
  if (!who) return Fail("the user the program serves", who.error());
  if (*who) return RunForUser(std::move(opts), **who);
  auto gtk = Gtk();
  if (!gtk) return Fail("the window library", gtk.error());
  if (!(*gtk)->initGtk()) return Fail(Errc::Unavailable, "no display to open the window on");
  static std::vector<std::unique_ptr<LocalHost>> hosts;
  hosts.push_back(std::make_unique<LocalHost>(opts));
  return (*gtk)->runWindow(std::move(opts), *hosts.back());
}


void PrepareWindow() {
  if (auto who = ServedAccount(); who && *who) PrepareForUser(**who);
}

std::string RuntimeVersion() {
  // Run for a user, the version is the window's process's to tell: nothing
  // of the web engine loads here.
  if (auto who = ServedAccount(); who && *who) return RuntimeVersionForUser(**who);
  auto gtk = Gtk();
  return gtk ? (*gtk)->runtimeVersion() : std::string();
}

Result<int> CompareRuntimeVersions(std::string_view, std::string_view) {
  return Fail(Errc::Unsupported, "the web view has no version comparison of its own");
}

bool Box(BoxKind kind, const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  if (auto who = ServedAccount(); who && *who) return BoxForUser(**who, kind, caption, text);
  else if (!who) return false;  // no account to show it to: the line above is all
  auto gtk = Gtk();
  return gtk && (*gtk)->initGtk() && (*gtk)->showBox(kind, caption, text);
}

void Alert(const std::string& caption, const std::string& text) { (void)Box(BoxKind::Error, caption, text); }

}  // namespace velmo::shell
