#include "velmo/startup.h"

#include <cstdio>
#include <filesystem>
#include <span>
#include <thread>
#include <variant>

#include "base/detached.h"
#include "base/strings.h"
#include "base/userdirs.h"
#include "desktop/core/version.h"
#include "shell/instance.h"
#include "shell/shell.h"
#include "velmo/app.h"
#include "velmo/elevate.h"
#include "velmo/flags.h"
#include "velmo/install.h"
#include "velmo/overrides.h"
#include "velmo/runtime.h"
#include "velmo/texts.h"

// The page, embedded by the build.
std::span<const velmo::shell::Asset> FrontendAssets();

namespace velmo::startup {
namespace {

constexpr const char* kInstanceId = "velmo-app-5e0b2f4a";

void Box(std::string_view text) { shell::Alert(std::string(kCaption), std::string(text)); }


}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = ParseFlags(args);
  if (auto* exit = std::get_if<FlagExit>(&parsed)) {
    std::fputs(exit->text.c_str(), stderr);
    return exit->code;
  }
  const Flags& f = std::get<Flags>(parsed);
  const std::string version = desktop::kVersion;
  // The user's folders are fixed before any thread or toolkit starts.
  (void)TheUserDirs();

  if (!Elevated()) {
    auto r = Relaunch(args, !f.uninstall && !f.update);
    if (r) return 0;
    if (IsCancelled(r.error())) return 0;
    Box(Cat(kNotStarted, r.error().Text()));
    return 1;
  }
  // Any copy's start puts right an update that was cut off midway.
  RestoreInterrupted();
  if (f.uninstall) {
    if (auto r = Uninstall(f.quiet); !r) {
      Box(Cat(kUninstallFailed, r.error().Text()));
      return 1;
    }
    return 0;
  }
  if (f.update) {
    if (auto r = RunUpdate(f.wait, version); !r) {
      std::fprintf(stderr, "update: %s\n", r.error().Text().c_str());
      return 1;
    }
    return 0;
  }

  // A program staged by an update in place takes the installed copy's path
  // once the old copy has ended, and hands over to the copy there. Older
  // versions start their successor so, from its staged name: every later
  // version keeps this branch, or it would open as an install window.
  if (RunningStaged()) {
    if (auto r = RunStagedUpdate(f.wait, version); !r) {
      std::fprintf(stderr, "update: %s\n", r.error().Text().c_str());
      return 1;
    }
    return 0;
  }

  const bool installed = RunningInstalled();
  const std::string mode = f.portable || installed ? "app" : "install";
  if (mode == "app" && !f.portable) {
    WaitExit(f.wait);
    FinishUpdate();
    StartDetached(EnsureStartTask);
  }

  Paths paths = DefaultPaths();
  // Without its folder (a served user's home that is missing or not theirs,
  // a link planted on the way) the program has no place to keep its files,
  // and makes none elsewhere.
  if (auto made = MakeUserDirs(paths.dir); !made) {
    Box(Cat(kNotStarted, made.error().Text()));
    return 1;
  }
  // What this run makes in the user's folder is the user's, however it ends.
  struct HandOver {
    std::string dir;
    ~HandOver() { (void)HandToUser(dir); }
  } handOver{paths.dir};
  // The lock comes before the App, so that a second launch touches nothing
  // of the first one's files.
  shell::ShowRelay relay;
  std::unique_ptr<shell::InstanceLock> lock;
  if (mode == "app") {
    auto l = shell::TakeInstanceLock(paths.dir, kInstanceId, [&relay] { return relay.Show(); });
    if (!l) {
      // Without the lock a second window would share the first one's files.
      Box(Cat(kNoInstanceLock, l.error().Text()));
      return 1;
    } else if (!*l) {
      return 0;  // the running window was asked to come forward
    } else {
      lock = std::move(*l);
    }
  }

  // The window starts beside the App.
  shell::PrepareWindow();
  auto app = NewApp(AppOptions{f.api, version, paths, f.debug, mode});
  if (!app) {
    Box(Cat(kNotStarted, app.error().Text()));
    return 1;
  }
  AppHost& a = **app;
  (void)HandToUser(paths.dir);

  if (auto r = EnsureRuntime(a.Log()); !r) {
    a.Shutdown();
    if (!IsCancelled(r.error())) Box(RuntimeBox(r.error()));  // a closed splash ends it silently
    return 1;
  }

  shell::Options o;
  if (mode == "install") {
    o.title = "Установка Velmo";
    o.width = 1040, o.height = 720, o.minWidth = 900, o.minHeight = 640;
  }
  o.debug = f.debug;
  o.prompts = {std::string(RuntimePrompts{}.notInstalled), std::string(RuntimePrompts{}.unsuitableFixed)};
  // The web view's data (its local storage), out of others' reach.
  auto data = WebViewData(paths.dir, a.Log());
  if (!data) {
    a.Log().Error("window", {{"error", data.error()}});
    a.Shutdown();
    Box(WindowBox(data.error()));
    return 1;
  }
  o.dataDir = *data;
  o.assets = FrontendAssets();
  o.icons = a.Icons();
  o.operations = a.Operations();
  o.log = a.Log();
  o.onStart = [&a, &relay](shell::Control& c) {
    a.OnStart(c);
    relay.Attach(&c);
    if (TestOverrides().started) TestOverrides().started(a.Operations());
  };
  o.onShutdown = [&a, &relay] {
    relay.Detach();
    a.Shutdown();
  };
  auto r = shell::Run(std::move(o));
  // However the window ended, even before its web view was up, the App ends
  // with it; the shell's hook has usually done so already.
  relay.Detach();
  if (!r) a.Log().Error("window", {{"error", r.error()}});
  a.Shutdown();
  if (!r) {
    if (r.error().Code() != Errc::Closed) Box(WindowBox(r.error()));  // a crashed web view's box has been shown
    return 1;
  }
  return 0;
}

}  // namespace velmo::startup
