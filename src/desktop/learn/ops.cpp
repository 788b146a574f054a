// The learn dialog's page operations.
#include "desktop/learn/ops.h"

#include "desktop/core/operations_args.h"

namespace velmo::desktop {

// The handlers share one constant copy of parts, which lives as long as any of them. The App is
// held by plain pointer and has to outlive the table.
void AddLearnOperations(OperationTable& table, App& app, LearnParts parts) {
  auto p = std::make_shared<const LearnParts>(std::move(parts));
  App* a = &app;
  table.Add("LearnProcesses", WithArgs([p, a](const OperationArgs&) -> OperationOut {
              auto r = LearnProcesses(*a, *p);
              if (!r) return RejectOp(r.error());
              return ToJSON(*r);
            }));
  table.Add("LearnStart", WithArgs([p, a](const OperationArgs& x) -> OperationOut {
              // Text counts from 0 while the page's message counts from 1: a number in first place
              // is rejected as "argument 1: want text".
              VELMO_ARG(process, x.Text(0));
              VELMO_ARG(name, x.Text(1));
              VELMO_ARG(kind, x.Text(2));
              if (auto r = LearnStart(*a, *p, process, name, kind); !r) return RejectOp(r.error());
              return "null";
            }));
  table.Add("LearnGame", WithArgs([p, a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(game, x.Text(0));
              // May be empty: the program then comes from the game's catalogue entry, and a game
              // without one is rejected with pick_process.
              VELMO_ARG(picked, x.Text(1));
              if (auto r = LearnGame(*a, *p, game, picked); !r) return RejectOp(r.error());
              return "null";
            }));
  table.Add("LearnState", WithArgs([a](const OperationArgs&) -> OperationOut { return ToJSON(LearnState(*a)); }));
  table.Add("LearnCancel", WithArgs([a](const OperationArgs&) -> OperationOut {
              LearnCancel(*a);
              return "null";
            }));
  table.Add("GameServers", WithArgs([p, a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(game, x.Text(0));
              auto v = GameServers(*a, *p, game);
              // No known servers is an ordinary answer for the page, so it goes out as JSON null
              // and not as a rejection.
              if (!v) return "null";
              json::Json list = json::Json::array();
              for (const auto& s : v->List) list.push_back({{"id", s.ID}, {"city", s.City}, {"ping", s.Ping}});
              json::Json j = {{"list", std::move(list)}, {"at", v->At}};
              // The key is left out when there is no entry, so the page has to treat it as
              // optional.
              if (!v->Entry.empty()) j["entry"] = v->Entry;
              return json::Dump(j);
            }));
}

}  // namespace velmo::desktop
