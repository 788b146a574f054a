#include "desktop/reports/ops.h"

#include "desktop/core/operations_args.h"

namespace velmo::desktop {

void AddReportOperations(OperationTable& table, App& app) {
  App* a = &app;
  table.Add("SendReport", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(note, x.Text(0));
              auto r = a->SendReport(note);
              if (!r) return RejectOp(r.error());
              return JSONText(*r);
            }));
  table.Add("Diagnose", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(note, x.Text(0));
              auto r = a->Diagnose(note);
              if (!r) return RejectOp(r.error());
              return JSONText(*r);
            }));
}

}  // namespace velmo::desktop
