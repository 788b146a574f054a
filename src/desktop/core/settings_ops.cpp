/*
 * Fills the operation table with calls that read or change the App's settings and state. The
 * handlers take their arguments by position, pass them to an App method and answer with JSON text:
 * the value for a read, null for a change that worked, or a rejection made from the App's error.
 */
#include "desktop/core/settings_ops.h"

#include "desktop/core/operations_args.h"

namespace velmo::desktop {

void AddSettingsOperations(OperationTable& table, App& app) {
  // The handlers copy this pointer and use it long after this function has returned, so the App
  // must outlive the calls made through the table.
  App* a = &app;
  table.Add("Version", WithArgs([a](const OperationArgs&) -> OperationOut { return JSONText(a->Version()); }));
  table.Add("Mode", WithArgs([a](const OperationArgs&) -> OperationOut { return JSONText(a->Mode()); }));
  table.Add("Settings", WithArgs([a](const OperationArgs&) -> OperationOut { return ToJSON(a->GetSettings()); }));
  table.Add("SetSlowUpdates", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(on, x.Bool(0));
              if (auto r = a->SetSlowUpdates(on); !r) return RejectOp(r.error());
              return "null";
            }));
  table.Add("SetWiFiGame", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(on, x.Bool(0));
              if (auto r = a->SetWiFiGame(on); !r) return RejectOp(r.error());
              return "null";
            }));
  table.Add("SetRegion", WithArgs([a](const OperationArgs& x) -> OperationOut {
              // The game comes first and the region second; both are texts, so swapped arguments
              // would not be caught by their type.
              VELMO_ARG(game, x.Text(0));
              VELMO_ARG(region, x.Text(1));
              if (auto r = a->SetRegion(game, region); !r) return RejectOp(r.error());
              return "null";
            }));
  table.Add("SetLastGame", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(game, x.Text(0));
              if (auto r = a->SetLastGame(game); !r) return RejectOp(r.error());
              return "null";
            }));
  table.Add("OpenDocument", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(name, x.Text(0));
              if (auto r = a->OpenDocument(name); !r) return RejectOp(r.error());
              return "null";
            }));
  table.Add("SetWholeGames", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(on, x.Bool(0));
              if (auto r = a->SetWholeGames(on); !r) return RejectOp(r.error());
              return "null";
            }));
  table.Add("LastExit", WithArgs([a](const OperationArgs&) -> OperationOut {
              // Without a last exit the answer is the JSON null, which is no error.
              auto v = a->LastExit();
              return v ? EncodeLastExit(*v) : std::string("null");
            }));
}

}  // namespace velmo::desktop
