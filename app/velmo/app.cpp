#include "velmo/app.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/strings.h"

namespace velmo::startup {
namespace {

class StderrSink final : public Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lk(mu_);
    std::fwrite(record.data(), 1, record.size(), stderr);
  }

 private:
  std::mutex mu_;
};

// Answers the calls the page makes first, plainly: enough for the page to
// boot and for the window to be tried end to end.
class StandIn final : public AppHost {
 public:
  explicit StandIn(const AppOptions& o)
      : opts_(o), log_(std::make_shared<StderrSink>(), o.debug ? Level::Debug : Level::Info) {}

  std::vector<shell::Operation> Operations() override {
    auto text = [](std::string v) {
      return [v](std::string_view) -> std::expected<std::string, std::string> { return Cat('"', v, '"'); };
    };
    return {
        {"Version", text(opts_.version)},
        {"Mode", text(opts_.mode)},
        {"Settings", [](std::string_view) -> std::expected<std::string, std::string> {
           return std::string(R"({"slow_updates":true,"wifi_game":true})");
         }},
    };
  }
  shell::Handler Icons() override { return nullptr; }
  void OnStart(shell::Control&) override {}
  void Shutdown() override {
    std::call_once(shut_, [&] { log_.Info("Velmo stopped"); });
  }
  const Logger& Log() const override { return log_; }

 private:
  AppOptions opts_;
  Logger log_;
  std::once_flag shut_;
};

}  // namespace

Paths DefaultPaths() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && *xdg == '/') return {Cat(xdg, "/Velmo")};
  if (home && *home == '/') return {Cat(home, "/.config/Velmo")};
  return {"./Velmo"};
}

Result<std::unique_ptr<AppHost>> NewApp(const AppOptions& opts) {
  auto app = std::make_unique<StandIn>(opts);
  app->Log().Info("Velmo started", {{"version", opts.version}, {"os", "linux"}, {"mode", opts.mode}, {"api", opts.apiURL}});
  return std::unique_ptr<AppHost>(std::move(app));
}

}  // namespace velmo::startup
