/*
 * Decides from an object's owner and grants whether non-administrators have power over it; another
 * owner settles either question before the grants are read.
 */
#include "base/access.h"

namespace velmo {

namespace {

bool OthersHold(const std::vector<AccessGrant>& grants, std::uint32_t risky, bool belowToo) {
  // One shared bit is enough: a mask of 0x6 meets the set of OthersCanWrite but not that of
  // OthersCanChange.
  for (const auto& g : grants)
    if (!g.admin && (belowToo || !g.inheritOnly) && (g.mask & risky)) return true;
  return false;
}

}  // namespace

bool OthersCanChange(bool ownerAdmin, const std::vector<AccessGrant>& grants, bool root) {
  using namespace rights;
  if (!ownerAdmin) return true;
  return OthersHold(grants, kDeleteChild | kWriteDAC | kWriteOwner | kGenericAll | kGenericWrite | (root ? 0 : kDelete), false);
}

bool OthersCanWrite(bool ownerAdmin, const std::vector<AccessGrant>& grants) {
  using namespace rights;
  if (!ownerAdmin) return true;
  return OthersHold(grants, kWriteData | kAppendData | kWriteEA | kDeleteChild | kWriteAttributes | kDelete | kWriteDAC |
                                kWriteOwner | kGenericAll | kGenericWrite,
                    true);
}

}  // namespace velmo
