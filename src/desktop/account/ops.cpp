/*
 * Binds the page's sign-in and account calls to the App by name. Each handler that takes input
 * reads it by position as text, calls one App method, and answers with JSON text or with a
 * rejection built from that call's error. Calls with no data to return answer the JSON literal
 * null. The handlers keep a bare App pointer, so the App must outlive their use through the table.
 */
#include "desktop/account/ops.h"

#include "apitypes/apitypes_json.h"
#include "desktop/core/operations_args.h"

namespace velmo::desktop {

namespace {

// A failed call is rejected first; success without an account becomes null, so the page can tell
// it from an error.
OperationOut account(const Result<std::optional<AccountView>>& r) {
  if (!r) return RejectOp(r.error());
  if (!*r) return "null";
  return EncodeAccount(**r);
}

}  // namespace

void AddAccountOperations(OperationTable& table, App& app) {
  App* a = &app;
  table.Add("RequestCode", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(email, x.Text(0));
              if (auto r = a->RequestCode(email); !r) return RejectOp(r.error());
              return "null";
            }));
  table.Add("CodeStatus", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(email, x.Text(0));
              auto r = a->CodeStatus(email);
              if (!r) return RejectOp(r.error());
              return ToJSON(*r);
            }));
  table.Add("Login", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(email, x.Text(0));
              VELMO_ARG(code, x.Text(1));
              return account(a->Login(email, code));
            }));
  table.Add("Logout", WithArgs([a](const OperationArgs&) -> OperationOut {
              a->Logout();
              return "null";
            }));
  table.Add("Account", WithArgs([a](const OperationArgs&) -> OperationOut { return account(a->Account()); }));
  table.Add("RemoveDevice", WithArgs([a](const OperationArgs& x) -> OperationOut {
              VELMO_ARG(dev, x.Text(0));
              if (auto r = a->RemoveDevice(dev); !r) return RejectOp(r.error());
              return "null";
            }));
}

}  // namespace velmo::desktop
