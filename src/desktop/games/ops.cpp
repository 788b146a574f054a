/*
 * Puts the App's games list and running ids into the operation table, each answered as JSON text.
 */
#include "desktop/games/ops.h"

#include "desktop/core/operations_args.h"

namespace velmo::desktop {

void AddGamesOperations(OperationTable& table, App& app) {
  // The handlers keep this pointer, so the App must outlive any call through the table.
  App* a = &app;
  table.Add("Games", WithArgs([a](const OperationArgs&) -> OperationOut {
              auto r = a->Games();
              if (!r) return RejectOp(r.error());
              return ToJSON(*r);
            }));
  table.Add("Running", WithArgs([a](const OperationArgs&) -> OperationOut {
              json::Json ids = json::Json::array();
              for (const auto& id : a->Running()) ids.push_back(id);
              return json::Dump(ids);
            }));
}

}  // namespace velmo::desktop
