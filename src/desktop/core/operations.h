// The page operations as one table, for the window shell to bind: each takes
// the JSON array of the page's arguments (missing trailing arguments count as
// zero values) and gives the result as JSON text, or the rejection text
// "code|message" (a wrong argument type gives "error|...").
//
// Each room of the program registers its own operations into an
// OperationTable through one function of its own (each room's ops.h, and
// core/settings_ops.h and install/update_ops.h);
// Operations calls them all and checks the table against kPageOperations, the
// names the page calls, once at start.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/core/app.h"
#include "desktop/install/ops.h"
#include "desktop/learn/learn.h"
#include "desktop/install/update.h"

namespace velmo::desktop {

// Every operation the page calls, in the order the table gives them.
inline constexpr std::array<std::string_view, 46> kPageOperations = {
    "Version", "Mode", "Settings", "SetSlowUpdates", "SetWiFiGame", "SetRegion", "SetLastGame", "OpenDocument",
    "RequestCode", "CodeStatus", "Login", "Logout", "Account", "RemoveDevice", "CheckUpdate", "ApplyUpdate",
    "UpdateStatus", "InstallInfo", "ChooseInstallDir", "Install", "LaunchInstalled", "LastExit", "SendReport",
    "Diagnose", "Games", "Running", "LearnProcesses", "LearnStart", "LearnGame", "LearnState", "LearnCancel",
    "GameServers", "Start", "Stop", "Live", "Network", "Estimate", "MainState", "MainPower", "MainAdd",
    "MainAddFound", "MainRemove", "MainToggle", "MainRoute", "MainCandidates", "SetWholeGames"};

struct Operation {
  std::string name;
  OperationFn call;
};

// The operations as the areas register them, in registration order.
class OperationTable {
 public:
  // Registers call under name. A name registered twice, or a registration
  // without a call, is kept and refused by Check.
  void Add(std::string name, OperationFn call);
  // The first call registered under name, or nullptr.
  const OperationFn* Find(std::string_view name) const;
  // The operations in the order of names when the table holds each of them
  // exactly once, with a call, and nothing else; otherwise an Errc::Invalid
  // error naming every name that is missing, registered twice, registered
  // without a call or not among names.
  Result<std::vector<Operation>> Check(std::span<const std::string_view> names) const;

 private:
  std::vector<Operation> ops_;
};

// What the areas that are not the App's own are built over.
struct OperationParts {
  LearnParts learn;
  UpdaterOptions update;
  InstallOpsOptions install;  // without an installer the table lacks the install operations
};

// Registers every area's operations over app (the App must outlive them)
// and checks the table against kPageOperations; a failure is logged and
// means the program cannot start.
Result<std::vector<Operation>> Operations(App& app, OperationParts parts);

}  // namespace velmo::desktop
