#include "apitypes/apitypes_json.h"
#include "base/jsonx.h"
#include "learn/watch.h"

namespace velmo::learn {

template <class IO>
void Visit(IO& io, Found& r) {
  io.Embed(static_cast<apitypes::LearnedTarget&>(r));
  io("packets", r.Packets);
}

}  // namespace velmo::learn

VELMO_JSON(velmo::learn::Found)
