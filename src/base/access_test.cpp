// The rules on an object's owner and grants, case by case.
#include "base/access.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

using namespace rights;

TEST(Access, WhoElseMayWrite) {
  constexpr std::uint32_t kRead = 0x1200a9;       // read and execute
  constexpr std::uint32_t kUsersMake = 0x100116;  // what ProgramData gives users on a folder they make
  struct Case {
    const char* name;
    bool ownerAdmin;
    std::vector<AccessGrant> grants;
    bool others;
  } cases[] = {
      {"the administrators' protected list", true, {{true, 0x1f01ff, false}, {true, 0x1f01ff, false}}, false},
      {"users may read", true, {{true, 0x1f01ff, false}, {false, kRead, false}}, false},
      {"another owner", false, {{true, 0x1f01ff, false}}, true},
      {"a folder a user made under ProgramData", true, {{true, 0x1f01ff, false}, {false, kUsersMake, false}}, true},
      {"this user's own full control", true, {{false, 0x1f01ff, false}}, true},
      {"add a file", true, {{false, kRead | kWriteData, false}}, true},
      {"add a folder", true, {{false, kAppendData, false}}, true},
      {"delete what it holds", true, {{false, kDeleteChild, false}}, true},
      {"delete it", true, {{false, kDelete, false}}, true},
      {"change its list", true, {{false, kWriteDAC, false}}, true},
      {"take it", true, {{false, kWriteOwner, false}}, true},
      {"generic write", true, {{false, kGenericWrite, false}}, true},
      {"generic all", true, {{false, kGenericAll, false}}, true},
      {"attributes", true, {{false, kWriteAttributes, false}}, true},
      {"extended attributes", true, {{false, kWriteEA, false}}, true},
      {"full control of what is made below", true, {{false, kGenericAll, true}}, true},
      {"reading what is made below", true, {{false, kRead, true}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(OthersCanWrite(c.ownerAdmin, c.grants), c.others) << c.name;
  // Moving a folder aside is not writing it: a right that only renames or
  // deletes the folder itself counts for the one rule and the other alike.
  EXPECT_FALSE(OthersCanChange(true, {{false, kWriteData | kAppendData, false}}, false));
  EXPECT_TRUE(OthersCanWrite(true, {{false, kWriteData | kAppendData, false}}));
}

}  // namespace
}  // namespace velmo
