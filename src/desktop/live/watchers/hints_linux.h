// The Linux open of a game's settings file for a given user (see
// openHintFile in hints.h, which opens it for the user the program serves).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/live/watchers/hints.h"

namespace velmo::desktop {

// The file docs/rel[0]/.../rel[n-1] when docs lies in home and home, every
// folder from it to the file and the file belong to user.
Result<std::unique_ptr<HintFile>> openHintFileFor(unsigned user, const std::string& home, const std::string& docs,
                                                  const std::vector<std::string>& rel);

}  // namespace velmo::desktop
