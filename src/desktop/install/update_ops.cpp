/*
 * Joins the updater to the page's operation table. Each handler ignores its argument, gets the one
 * Updater from Shared and returns text: JSON, "null" for an applied update, or the rejection text
 * of a failure. The handlers share ownership of Shared but hold the App by plain pointer, so the
 * App must outlive them.
 */
#include "desktop/install/update_ops.h"

#include <mutex>

#include "desktop/install/update.h"

namespace velmo::desktop {

namespace {

using Out = std::expected<std::string, std::string>;

struct Shared {
  std::mutex mu;
  UpdaterOptions opts;
  std::unique_ptr<Updater> updater;

  Updater& get(App& app) {
    // Should calls overlap, the lock lets just one of them build the Updater.
    std::lock_guard lk(mu);
    if (!updater) {
      UpdaterOptions o = opts;
      if (o.Version.empty()) o.Version = app.opts.Version;
      if (o.log.Discards()) o.log = app.log;
      if (!o.clock) o.clock = &app.clock();
      if (!o.platform)
        o.platform = NewSystemUpdatePlatform();
      if (!o.quit) o.quit = [&app] {
        if (app.quit) app.quit();
      };
      updater = std::make_unique<Updater>(std::move(o));
    }
    return *updater;
  }
};

}  // namespace

void AddUpdateOperations(OperationTable& table, App& app, UpdaterOptions opts) {
  auto s = std::make_shared<Shared>();
  s->opts = std::move(opts);
  App* a = &app;
  table.Add("CheckUpdate", [s, a](std::string_view) -> Out {
    return EncodeUpdateView(s->get(*a).CheckUpdate(Context::Background()));
  });
  table.Add("ApplyUpdate", [s, a](std::string_view) -> Out {
    if (auto r = s->get(*a).ApplyUpdate(Context::Background()); !r) return std::unexpected(RejectionText(r.error()));
    return "null";
  });
  table.Add("UpdateStatus", [s, a](std::string_view) -> Out { return EncodeUpdateProgress(s->get(*a).UpdateStatus()); });
}

}  // namespace velmo::desktop
