/*
 * Gathers the operations of each area into one table and gives them out in the page's order. The
 * Add functions fill the table through OperationTable::Add, then Check compares it with the page's
 * names and either copies the operations out or fails with one text that lists each mismatch.
 * Nothing is refused while registering, so a single failed start shows all the problems together.
 */
#include "desktop/core/operations.h"

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "desktop/account/ops.h"
#include "desktop/games/ops.h"
#include "desktop/learn/ops.h"
#include "desktop/live/ops.h"
#include "desktop/main/ops.h"
#include "desktop/reports/ops.h"
#include "desktop/core/settings_ops.h"
#include "desktop/install/update_ops.h"

namespace velmo::desktop {

void OperationTable::Add(std::string name, OperationFn call) { ops_.push_back(Operation{std::move(name), std::move(call)}); }

const OperationFn* OperationTable::Find(std::string_view name) const {
  // A linear search in registration order, so of two calls under one name the first is found.
  for (const auto& op : ops_)
    if (op.name == name) return &op.call;
  return nullptr;
}

Result<std::vector<Operation>> OperationTable::Check(std::span<const std::string_view> names) const {
  std::map<std::string_view, int> count;
  std::vector<std::string_view> twice, empty, unknown, missing;
  for (const auto& op : ops_) {
    // Comparing with exactly 2 lists a name once even if it is registered three times.
    if (++count[op.name] == 2) twice.push_back(op.name);
    if (!op.call) empty.push_back(op.name);
    if (std::find(names.begin(), names.end(), op.name) == names.end()) unknown.push_back(op.name);
  }
  for (auto n : names)
    if (!count.contains(n)) missing.push_back(n);
  if (!twice.empty() || !empty.empty() || !unknown.empty() || !missing.empty()) {
    std::string text = "the page operations do not match the page";
    auto list = [&text](std::string_view what, const std::vector<std::string_view>& ns) {
      if (ns.empty()) return;
      text += Cat("; ", what, ":");
      for (auto n : ns) text += Cat(" ", n);
    };
    list("missing", missing);
    list("registered twice", twice);
    list("registered without a call", empty);
    list("not called by the page", unknown);
    return Fail(Errc::Invalid, std::move(text));
  }
  std::vector<Operation> out;
  out.reserve(names.size());
  // Find cannot give nullptr here: a name without an entry was put in missing above and ended in
  // the error.
  for (auto n : names) out.push_back(Operation{std::string(n), *Find(n)});
  return out;
}

Result<std::vector<Operation>> Operations(App& app, OperationParts parts) {
  OperationTable t;
  AddSettingsOperations(t, app);
  AddAccountOperations(t, app);
  AddGamesOperations(t, app);
  AddLiveOperations(t, app);
  AddMainOperations(t, app);
  AddReportOperations(t, app);
  AddLearnOperations(t, app, std::move(parts.learn));
  AddUpdateOperations(t, app, std::move(parts.update));
  AddInstallOperations(t, app, std::move(parts.install));
  auto ops = t.Check(kPageOperations);
  if (!ops) app.log.Error("page operations", {{"error", ops.error()}});
  return ops;
}

}  // namespace velmo::desktop
