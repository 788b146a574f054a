#include "split/stack.h"

namespace velmo::split {

DirectFactory SystemStack(StackConfig) {
  return [](const DirectEnv&) -> Result<std::unique_ptr<Direct>> {
    return Fail(Errc::Unsupported, "split: the system stack is not built for this platform");
  };
}

}  // namespace velmo::split
