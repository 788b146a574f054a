/*
 * Connects the install page to the installer: each operation takes its arguments as text and
 * returns either a JSON string or an error text made for the page. The folder picker's choice and
 * the folder sent to install both go through the installer's Folder check, so the path used is the
 * checked one. The handlers share the installer and a pointer to the App, which therefore has to
 * outlive them. Launching the installed copy also schedules this program's own quit on a
 * background thread.
 */
#include "desktop/install/ops.h"

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/core/operations.h"
#include "desktop/core/operations_args.h"
#include "desktop/core/texts.h"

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
  // Left out when empty, so a page with nothing installed sees "installed": false and no
  // installed_version.
  io("installed_version", r.InstalledVersion, json::kOmitEmpty);
}

}  // namespace velmo::desktop::installops

VELMO_JSON(velmo::desktop::installops::InstallView)

namespace velmo::desktop {

namespace {

using Out = std::expected<std::string, std::string>;
using json::Json;

bool IsDir(const std::string& utf8) {
  std::error_code ec;
  // The u8string makes the path read the bytes as UTF-8 whatever the system code page, and with
  // the error code a failed lookup counts as "not a directory" instead of throwing.
  return std::filesystem::is_directory(std::filesystem::path(std::u8string(utf8.begin(), utf8.end())), ec);
}

// The delayed quits: ended and joined when the last operation holding them goes.
struct Quitter {
  ContextPtr ctx;
  CancelFunc stop;
  std::mutex mu;
  std::vector<std::thread> threads;
  Quitter() { std::tie(ctx, stop) = Context::WithCancel(Context::Background()); }
  ~Quitter() {
    // Cancel before joining, or the joins would sit out the remaining delay. The threads use ctx
    // through this, so they must end before the members go; they never take mu, so joining under
    // the lock cannot deadlock.
    stop();
    std::lock_guard lk(mu);
    for (auto& t : threads) t.join();
  }
  void After(Duration d, App& app) {
    std::lock_guard lk(mu);
    threads.emplace_back([this, d, &app] {
      if (SystemClock().Sleep(*ctx, d) && app.quit) app.quit();
    });
  }
};

}  // namespace

void AddInstallOperations(OperationTable& table, App& app, InstallOpsOptions opts) {
  // The caller gives the installer over its own system's install system.
  auto in = opts.installer;
  if (!in) return;
  const Duration delay = opts.QuitDelay;
  App* a = &app;

  table.Add("InstallInfo", [in, a](std::string_view) -> Out {
    installops::InstallView v{in->InstallDir(), a->opts.Version, false, in->InstalledVersion()};
    v.Installed = !v.InstalledVersion.empty();
    return ToJSON(v);
  });
  table.Add("ChooseInstallDir", WithArgs([in, a](const OperationArgs& x) -> Out {
              VELMO_ARG(current, x.Text(0));
              if (!a->pickDir) return std::unexpected(UIFail("install", texts::kNoFolderPicker).Text());
              std::string start = in->ParentOf(current);
              // For "C:\Games\Velmo" the picker opens at "C:\Games" if that exists, otherwise at
              // the parent of the installer's own folder.
              if (start.empty() || !IsDir(start)) start = in->ParentOf(in->InstallDir());
              auto picked = a->pickDir(texts::kWhereToInstall, start);
              // Cancelling is not an error: the page gets an empty string.
              if (!picked || picked->empty()) return json::Dump(Json(""));
              auto dir = in->Folder(*picked);
              if (!dir) return std::unexpected(UIFail("install", dir.error().Text()).Text());
              return json::Dump(Json(*dir));
            }));
  table.Add("Install", WithArgs([in, a](const OperationArgs& x) -> Out {
              VELMO_ARG(desktop, x.Bool(0));
              VELMO_ARG(folder, x.Text(1));
              if (folder.empty()) folder = in->InstallDir();
              auto dir = in->Folder(folder);
              if (!dir) return std::unexpected(UIFail("install", dir.error().Text()).Text());
              a->log.Info("installing", {{"dir", *dir}, {"version", a->opts.Version}, {"desktop", desktop}});
              if (auto r = in->Install(a->opts.Version, desktop, *dir); !r) {
                a->log.Error("install", {{"error", r.error().Text()}});
                return std::unexpected(UIFail("install", texts::kInstallFailed + r.error().Text()).Text());
              }
              a->log.Info("installed");
              return "null";
            }));
  auto quitter = std::make_shared<Quitter>();
  table.Add("LaunchInstalled", [in, delay, quitter, a](std::string_view) -> Out {
    if (auto r = in->Launch(); !r)
      return std::unexpected(UIFail("install", texts::kVelmoStartFailed + r.error().Text()).Text());
    // Reached only after a successful launch, so a failed one leaves this program open to show the
    // error. The wait runs on its own thread, letting the answer return first.
    quitter->After(delay, *a);
    return "null";
  });
}

}  // namespace velmo::desktop
