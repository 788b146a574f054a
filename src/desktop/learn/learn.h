// The learn dialog's operations: the programs that use the network, learning
// a program's or a catalogue game's servers from its traffic (a job per
// learning, run in a task of its own), its state for the page, its
// cancellation, and the servers a game names in its own log.
//
// A job's task, on the App's clock: wait for the program in rounds of a
// second (up to five minutes), trace it for the listening window
// (learn::WatchAny), send the targets in the learn request, poll its status
// once a second (up to 25 s), store the picked program in the settings and
// drop the cached catalogue and rules. Job tasks are detached threads counted
// per App; StopLearning waits for them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apitypes/catalog.h"
#include "apitypes/learn.h"
#include "desktop/core/app.h"
#include "desktop/games/games.h"
#include "gamelog/valorant.h"
#include "learn/flow.h"

namespace velmo::desktop {

// One learning, running or finished.
struct LearnJob {
  std::mutex mu;  // guards view and until
  learn::LearnView view;
  MonoTime until{};  // end of the listening window; zero until listening starts
  CancelFunc cancel;
  ContextPtr ctx;
  std::vector<std::string> procs;  // names to wait for; the first running one is used
  std::string game;                // catalogue id; empty for a program learned by name
  bool picked = false;             // the user picked the program from the list
  std::vector<std::string> catalog;  // the game's own names (only when picked)

  // Applies one change of the view under mu.
  void set(const std::function<void(learn::LearnView&)>& change);
  std::vector<std::string> listenTo(const std::string& running,
                                    const std::function<bool(std::string_view)>& isRunning);
};

// JSON: "list", "at" (Unix ms), "entry" (omitted when empty).
struct GameServersView {
  std::vector<gamelog::Server> List;
  std::int64_t At = 0;
  std::string Entry;
};

using CatalogList = std::shared_ptr<const std::vector<apitypes::GameSummary>>;

// What learning needs from the rest of the program.
struct LearnParts {
  // The catalogue (unset: none can be had).
  std::function<Result<CatalogList>(App&, const ContextPtr&)> catalog;
  // Drop the cached catalogue / a game's cached rules (besides App.cache).
  std::function<void(App&)> forgetCatalog;
  std::function<void(App&, const std::string& game)> forgetRules;
  // The game log reader (unset: gamelog::Valorant).
  std::function<Result<gamelog::Servers>()> valorant;
  Duration listen = std::chrono::seconds(learn::kListenSeconds);
};

Result<std::vector<learn::ProcView>> LearnProcesses(App& app, const LearnParts& parts);
Result<void> LearnStart(App& app, const LearnParts& parts, const std::string& process, const std::string& name,
                        const std::string& kind);
Result<void> LearnGame(App& app, const LearnParts& parts, const std::string& game, const std::string& picked);
learn::LearnView LearnState(App& app);
void LearnCancel(App& app);
std::optional<GameServersView> GameServers(App& app, const LearnParts& parts, const std::string& game);

// One service call with a 20 s deadline and, after a 401, one re-registration
// and one more try.
using LearnFn = std::function<Result<apitypes::LearnResponse>(const Context&)>;
Result<apitypes::LearnResponse> learnCall(App& app, const ContextPtr& ctx, const LearnFn& call);

// Cancels the current learning and waits until every learn task of the App
// has ended; call before the App goes away.
void StopLearning(App& app);

}  // namespace velmo::desktop
