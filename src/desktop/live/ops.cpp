/*
 * Connects the page's named operations to the live functions and the App. Each handler reads its
 * arguments by position, makes one call and turns the result into JSON, or the error into a
 * rejection. The handlers hold no state of their own beyond the App pointer.
 */
#include "desktop/live/ops.h"

#include "desktop/live/forecast.h"
#include "desktop/live/live.h"
#include "desktop/core/operations_args.h"

namespace velmo::desktop {

void AddLiveOperations(OperationTable& table, App& app) {
  // The handlers copy this pointer and run later, so the App must outlive every use of the table.
  App* a = &app;
  table.Add("Start", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(game, x.Text(0));
              VELMO_ARG(region, x.Text(1));
              VELMO_ARG(apps, x.Texts(2));
              auto r = startPlay(*a, game, region, apps);
              if (!r) return RejectOp(r.error());
              return ToJSON(*r);
            }));
  table.Add("Stop", WithArgs([a](const OperationArgs&) -> OperationOut {
              auto r = stopPlay(*a);
              if (!r) return RejectOp(r.error());
              return ToJSON(*r);
            }));
  table.Add("Live", WithArgs([a](const OperationArgs&) -> OperationOut { return ToJSON(Live(*a)); }));
  table.Add("Network", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(fresh, x.Bool(0));
              auto r = a->Network(fresh);
              if (!r) return RejectOp(r.error());
              return EncodeNetwork(**r);
            }));
  table.Add("Estimate", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(game, x.Text(0));
              // The flag comes second here, after the game; Network takes it as argument 0.
              VELMO_ARG(fresh, x.Bool(1));
              auto r = a->Estimate(game, fresh);
              if (!r) return RejectOp(r.error());
              return EncodeEstimate(**r);
            }));
}

}  // namespace velmo::desktop
