/*
 * Builds the desktop App and hands it to the window behind the AppHost interface. NewApp completes
 * the options and hooks first, because they are moved into the App, then makes the operations over
 * the finished App and wraps both in a Host. From there the page's calls go through the operations
 * and picture requests through the Icons handler, while OnStart gives the App its ways back to the
 * window.
 */
#include "velmo/app.h"

#include <optional>
#include <utility>

#include "desktop/core/app.h"
#include "desktop/live/watchers/hints.h"
#include "desktop/learn/learn.h"
#include "desktop/live/live.h"
#include "desktop/main/live_main.h"
#include "desktop/live/plugs.h"
#include "desktop/main/ops.h"
#include "desktop/core/operations.h"
#include "desktop/core/paths.h"
#include "desktop/live/watchers/priority.h"
#include "velmo/overrides.h"

namespace velmo::startup {
namespace {

// The desktop App as the window sees it.
class Host final : public AppHost {
 public:
  Host(std::unique_ptr<desktop::App> app, std::vector<desktop::Operation> ops) : app_(std::move(app)) {
    for (auto& op : ops) ops_.push_back(shell::Operation{std::move(op.name), std::move(op.call)});
  }

  std::vector<shell::Operation> Operations() override { return ops_; }

  shell::Handler Icons() override {
    std::shared_ptr<desktop::IconHandler> icons = app_->icons;
    ContextPtr ctx = app_->tasks();
    // The handler holds its own reference to the icons and the task context, not the Host.
    return [icons, ctx](const shell::Request& req) {
      desktop::IconRequest ir{req.method, req.path, req.query};
      std::optional<desktop::IconResponse> kept;
      // A storedOnly request with nothing stored returns status 0 and does not reach Serve; a
      // stored picture is used as it is. Without storedOnly, Stored is not asked and Serve
      // answers.
      if (req.storedOnly && !(kept = icons->Stored(ir))) return shell::Response{0, "", "", {}};
      desktop::IconResponse r = kept ? std::move(*kept) : icons->Serve(ctx, ir);
      return shell::Response{r.status, std::move(r.content_type), std::move(r.body), std::move(r.headers)};
    };
  }

  // Called on the UI thread before the page loads, so no operation runs yet.
  void OnStart(shell::Control& c) override {
    // These callbacks keep a reference to the Control, so it must live as long as they can be
    // called.
    app_->quit = [&c] { c.Quit(); };
    app_->browse = [this, &c](const std::string& url) {
      // A browser that fails to open is only logged; the caller of browse gets no error.
      if (auto r = c.Browse(url); !r) app_->log.Warn("open in the browser", {{"error", r.error()}});
    };
    app_->pickDir = [&c](const std::string& title, const std::string& start) { return c.PickDir(title, start); };
  }

  void Shutdown() override {
    // Learn jobs run on threads of their own that hold the App.
    desktop::StopLearning(*app_);
    app_->Shutdown();
  }
  const Logger& Log() const override { return app_->log; }

 private:
  std::unique_ptr<desktop::App> app_;
  // Built over the App and gone before it.
  std::vector<shell::Operation> ops_;
};

}  // namespace

Paths DefaultPaths() { return {desktop::DefaultPaths().Dir}; }

Result<std::unique_ptr<AppHost>> NewApp(const AppOptions& opts) {
  desktop::Options o;
  o.APIURL = opts.apiURL;
  o.Version = opts.version;
  o.Paths = desktop::PathsIn(opts.paths.dir);
  o.Debug = opts.debug;
  o.Mode = opts.mode;
  o.env.measureEdgesAtStart = true;
  // The hooks assigned one by one below come after this call, so they win over anything it set in
  // the same places.
  desktop::InstallMainHooks(o.env.hooks, desktop::liveMainParts());
  // Must exist before the plug calls, which dereference it.
  o.env.live = std::make_shared<desktop::LiveEnv>();
  desktop::plugMainScreen(*o.env.live);
  desktop::plugWatchers(*o.env.live);
  desktop::plugAdaptive(*o.env.live);
  desktop::plugLine(*o.env.live);
  o.env.hooks.applyGameHint = [](desktop::App& a, const std::string& game, const std::string& region) {
    return desktop::applyGameHint(a, game, region);
  };
  o.env.hooks.restoreGameHints = [](desktop::App& a, const std::string& game) { desktop::restoreGameHints(a, game); };
  o.env.hooks.clearGamePriority = [](desktop::App& a, const Context& ctx) {
    return desktop::clearGamePriority(a.sys(), ctx);
  };
  auto app = desktop::App::New(std::move(o));
  if (!app) return std::unexpected(app.error());

  desktop::OperationParts parts;
  parts.learn = desktop::LearnParts{
      .catalog = [](desktop::App& a, const ContextPtr& ctx) { return a.catalog->catalog(ctx); },
      .forgetCatalog = [](desktop::App& a) { a.catalog->Forget(); },
      .forgetRules = [](desktop::App& a, const std::string& id) { a.catalog->ForgetRules(id); },
  };
  parts.update.platform = NewUpdatePlatform();
  // Runs once the platform is set, so an override sees it filled in.
  if (TestOverrides().update) TestOverrides().update(parts.update);
  parts.install.installer = SharedInstaller();
  auto ops = desktop::Operations(**app, std::move(parts));
  // The App exists by now but no Host owns it, so it is shut down here before the error goes back.
  if (!ops) {
    (*app)->Shutdown();
    return std::unexpected(ops.error());
  }
  // Moving the pointer leaves the App at its address, so what the operations were built over stays
  // in place.
  return std::unique_ptr<AppHost>(std::make_unique<Host>(std::move(*app), std::move(*ops)));
}

}  // namespace velmo::startup
