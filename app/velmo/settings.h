// Build settings of the program.
#pragma once

namespace velmo::startup {

// The service's API endpoint (the --api default) and the support address
// the error boxes name.
inline constexpr const char* kDefaultAPI = "https://api.velmo.example";
inline constexpr const char* kSupportAddress = "support@velmo.example";

}  // namespace velmo::startup
