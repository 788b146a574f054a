// The page operations of sign-in and the account, for the operation table.
#pragma once

#include "desktop/core/app.h"
#include "desktop/core/operations.h"

namespace velmo::desktop {

// Registers RequestCode, CodeStatus, Login, Logout, Account and RemoveDevice
// over the App's methods.
void AddAccountOperations(OperationTable& table, App& app);

}  // namespace velmo::desktop
