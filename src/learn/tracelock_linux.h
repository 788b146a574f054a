// The names of the Linux trace's sessions are taken with a lock file per
// name (flock), held while the session runs and dropped by the kernel when
// the process ends: a name held by another process is another running copy's,
// and is left alone.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::learn {

// /run/velmo for root, else under XDG_RUNTIME_DIR, else /tmp/velmo-UID.
std::string DefaultLockDir();

// The lock's descriptor (the caller closes it to give the name back), or
// Errc::Exists when another process holds the name.
Result<int> TakeName(const std::string& dir, std::string_view name);

}  // namespace velmo::learn
