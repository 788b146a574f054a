// The main screen's page operations and hooks, for the App's table.
#include "desktop/main/ops.h"

#include "desktop/main/add.h"
#include "desktop/main/last.h"
#include "desktop/core/operations_args.h"

namespace velmo::desktop {

namespace {

// Connects the main screen to the App: one function fills the hooks, the other registers the page
// operations in a table. A handler reads its arguments by position, calls the main screen's
// function of that name and encodes the answer. Handlers whose call gives a Result of MainView
// share the helper here, which turns an error into a rejection.
OperationOut view(const Result<MainView>& r) {
  if (!r) return RejectOp(r.error());
  return EncodeMainView(*r);
}

}  // namespace

// Moves parts into a shared const object, so holders of the hooks read one copy that can't change
// under them.
void InstallMainHooks(Hooks& hooks, MainParts parts) {
  hooks.mainParts = std::make_shared<const MainParts>(std::move(parts));
  // closeBy() is read when shutdown runs, not when the hook is installed.
  hooks.mainShutdown = [](App& a) { mainShutdown(a, a.closeBy()); };
  hooks.endSessions = [](App& a) { mainEndSessions(a); };
  hooks.rememberLast = [](App& a, LiveSession& s, const RawJSON& summary) { rememberLast(a, s, summary); };
}

void AddMainOperations(OperationTable& table, App& app) {
  // The handlers keep this raw pointer, so the App must outlive them.
  App* a = &app;
  // MainStateView gives a plain view with no error to check, so it is encoded directly.
  table.Add("MainState", WithArgs([a](const OperationArgs&) -> OperationOut { return EncodeMainView(MainStateView(*a)); }));
  table.Add("MainPower", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(on, x.Bool(0));
              return view(MainPower(*a, on));
            }));
  table.Add("MainAdd", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(id, x.Text(0));
              VELMO_ARG(name, x.Text(1));
              VELMO_ARG(exe, x.Text(2));
              return view(MainAdd(*a, id, name, exe));
            }));
  table.Add("MainAddFound", WithArgs([a](const OperationArgs&) -> OperationOut { return view(MainAddFound(*a)); }));
  table.Add("MainRemove", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(id, x.Text(0));
              return view(MainRemove(*a, id));
            }));
  table.Add("MainToggle", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(id, x.Text(0));
              VELMO_ARG(on, x.Bool(1));
              return view(MainToggle(*a, id, on));
            }));
  table.Add("MainRoute", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(id, x.Text(0));
              VELMO_ARG(route, x.Text(1));
              return view(MainRoute(*a, id, route));
            }));
  table.Add("MainCandidates", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(tab, x.Text(0));
              // The answer is a candidate list, not a MainView, so the error check is done here.
              auto r = MainCandidates(*a, tab);
              if (!r) return RejectOp(r.error());
              return EncodeCandidates(*r);
            }));
}

}  // namespace velmo::desktop
