/*
 * Registers the page's install operations in the App's hooks: reading the install state, picking a
 * folder, installing, and launching the installed copy. Each hook is a factory that takes the App
 * and returns the function run per call, which turns argument text into a JSON answer or an error
 * text. The factories share the caller's installer, and nothing is registered without one. The
 * launch operation also shares a Quitter, whose threads quit the App after a delay.
 */
#include "desktop/install_ops.h"

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/jsonx.h"
#include "desktop/uierror.h"

namespace velmo::desktop::installops {

// The answer of InstallInfo.
struct InstallView {
  std::string Dir;
  std::string Version;
  bool Installed = false;
  std::string InstalledVersion;
};

template <class IO>
void Visit(IO& io, InstallView& r) {
  io("dir", r.Dir);
  io("version", r.Version);
  io("installed", r.Installed);
  io("installed_version", r.InstalledVersion, json::kOmitEmpty);
}

}  // namespace velmo::desktop::installops

VELMO_JSON(velmo::desktop::installops::InstallView)

namespace velmo::desktop {

namespace {

using Out = std::expected<std::string, std::string>;
using json::Json;

// Cuts at the last slash: "/opt/Velmo" gives "/opt", "/Velmo" gives "/", and "Velmo" gives "". A
// trailing slash counts as the last one, so "/opt/Velmo/" gives "/opt/Velmo".
std::string Parent(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// The page's arguments: a JSON array, missing ones counting as zero values.
std::expected<Json, std::string> Args(std::string_view text) {
  if (TrimSpace(text).empty()) return Json::array();
  // With exceptions turned off by the last argument, bad text comes back as a discarded value,
  // which is refused below.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !(j.is_array() || j.is_null()))
    return std::unexpected(std::string("error|the arguments are not a JSON array"));
  return j.is_null() ? Json::array() : j;
}

// The delayed quits: ended and joined with the App's hooks.
struct Quitter {
  ContextPtr ctx;
  CancelFunc stop;
  std::mutex mu;
  std::vector<std::thread> threads;
  Quitter() { std::tie(ctx, stop) = Context::WithCancel(Context::Background()); }
  ~Quitter() {
    // Cancelling comes first: it wakes the threads still sleeping, which then end without
    // quitting. Otherwise join would wait out their whole delay.
    stop();
    std::lock_guard lk(mu);
    for (auto& t : threads) t.join();
  }
  void After(Duration d, App& app) {
    std::lock_guard lk(mu);
    // The thread keeps a reference to the App, so the App must outlive it.
    threads.emplace_back([this, d, &app] {
      if (SystemClock().Sleep(*ctx, d) && app.quit) app.quit();
    });
  }
};

}  // namespace

void InstallSetupOperations(Hooks& hooks, InstallOpsOptions opts) {
  // The caller gives the installer over its own system's install system.
  auto in = opts.installer;
  if (!in) return;
  const Duration delay = opts.QuitDelay;

  hooks.operations["InstallInfo"] = [in](App& app) -> OperationFn {
    return [in, &app](std::string_view) -> Out {
      installops::InstallView v{in->InstallDir(), app.opts.Version, false, in->InstalledVersion()};
      // An empty installed version is what marks "not installed"; the same empty text leaves
      // installed_version out of the answer.
      v.Installed = !v.InstalledVersion.empty();
      return ToJSON(v);
    };
  };
  hooks.operations["ChooseInstallDir"] = [in](App& app) -> OperationFn {
    return [in, &app](std::string_view text) -> Out {
      auto a = Args(text);
      if (!a) return std::unexpected(a.error());
      std::string current;
      if (a->size() > 0 && !(*a)[0].is_null()) {
        if (!(*a)[0].is_string()) return std::unexpected(std::string("error|argument 1: want text"));
        current = (*a)[0].get<std::string>();
      }
      if (!app.pickDir) return std::unexpected(UIFail("install", "Выбор папки недоступен").Text());
      std::error_code ec;
      std::string start = Parent(current);
      // Passing the error code keeps a filesystem error from throwing; the folder then counts as
      // missing and the dialog starts beside the installer's default one.
      if (start.empty() || !std::filesystem::is_directory(start, ec)) start = Parent(in->InstallDir());
      auto picked = app.pickDir("Куда установить Velmo", start);
      // No choice is not an error: the page gets an empty JSON string.
      if (!picked || picked->empty()) return json::Dump(Json(""));
      auto dir = LinuxInstallPath(*picked);
      if (!dir) return std::unexpected(UIFail("install", dir.error().Text()).Text());
      return json::Dump(Json(*dir));
    };
  };
  hooks.operations["Install"] = [in](App& app) -> OperationFn {
    return [in, &app](std::string_view text) -> Out {
      auto a = Args(text);
      if (!a) return std::unexpected(a.error());
      bool desktop = false;
      std::string folder;
      // Arguments go by position, as in [true, "/opt/Velmo"]. A missing or null one keeps its
      // default: no desktop flag, and the installer's own folder.
      if (a->size() > 0 && !(*a)[0].is_null()) {
        if (!(*a)[0].is_boolean()) return std::unexpected(std::string("error|argument 1: want true or false"));
        desktop = (*a)[0].get<bool>();
      }
      if (a->size() > 1 && !(*a)[1].is_null()) {
        if (!(*a)[1].is_string()) return std::unexpected(std::string("error|argument 2: want text"));
        folder = (*a)[1].get<std::string>();
      }
      if (folder.empty()) folder = in->InstallDir();
      // The folder is checked again because the page may send text that never came from
      // ChooseInstallDir.
      auto dir = LinuxInstallPath(folder);
      if (!dir) return std::unexpected(UIFail("install", dir.error().Text()).Text());
      app.log.Info("installing", {{"dir", *dir}, {"version", app.opts.Version}, {"desktop", desktop}});
      if (auto r = in->Install(app.opts.Version, desktop, *dir); !r) {
        app.log.Error("install", {{"error", r.error().Text()}});
        return std::unexpected(UIFail("install", "Не удалось установить: " + r.error().Text()).Text());
      }
      app.log.Info("installed");
      return "null";
    };
  };
  // The operation's copies own the Quitter; when the last one goes, its destructor joins the
  // threads.
  auto quitter = std::make_shared<Quitter>();
  hooks.operations["LaunchInstalled"] = [in, delay, quitter](App& app) -> OperationFn {
    return [in, delay, quitter, &app](std::string_view) -> Out {
      if (auto r = in->Launch(); !r)
        return std::unexpected(UIFail("install", "Не удалось запустить Velmo: " + r.error().Text()).Text());
      // Quitting waits for the delay on another thread, so this call can return its answer first.
      quitter->After(delay, app);
      return "null";
    };
  };
}

}  // namespace velmo::desktop
