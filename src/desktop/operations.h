// The page operations as one table, for the window shell to bind: each takes
// the JSON array of the page's arguments (missing trailing arguments count as
// zero values) and gives the result as JSON text, or the rejection text
// "code|message" (a wrong argument type gives "error|...").
#pragma once

#include <string>
#include <vector>

#include "desktop/app.h"

namespace velmo::desktop {

struct Operation {
  std::string name;
  OperationFn call;
};

// All page operations, in the page's order. The App must outlive the table.
std::vector<Operation> Operations(App& app);

}  // namespace velmo::desktop
