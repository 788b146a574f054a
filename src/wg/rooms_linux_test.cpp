// The tunnel package's rooms and what each may use (docs/ARCHITECTURE.md):
// read from the includes of every file in src/wg.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testing/rooms.h"

namespace velmo::wg {
namespace {

namespace fs = std::filesystem;

// The Core and the threaded device at the top; the protocol's parts, the
// crypto, the binds, the TUN adapters and the control protocol in rooms.
testing::RoomRule Rule() {
  return {
      .package = "wg",
      .mayUse =
          {
              {"", {"crypto", "protocol", "bind", "tun"}},
              {"crypto", {}},
              {"protocol", {"crypto"}},
              {"bind", {}},
              {"tun", {"bind"}},
              {"control", {"", "protocol"}},
          },
      .exceptions =
          {
              // The device's test configures it as its controller does.
              {"device_test.cpp", "control/uapi.h"},
          },
  };
}

const fs::path kRoot = fs::path(VELMO_SOURCE) / "src" / "wg";

TEST(WgRooms, EachRoomUsesOnlyWhatItMay) {
  ASSERT_TRUE(fs::exists(kRoot / "core.h")) << kRoot;
  const testing::SourceTree t = testing::ReadSourceTree(kRoot, "wg");
  ASSERT_GT(t.includes.size(), 50u) << "the includes were not read";
  EXPECT_EQ(testing::RoomFaults(t, kRoot, Rule()), std::vector<std::string>{});
}

// The top keeps the Core and the device: at most a dozen of its files are
// the library's own.
TEST(WgRooms, TheTopStaysSmall) {
  const testing::SourceTree t = testing::ReadSourceTree(kRoot, "wg");
  const auto top = std::count_if(t.files.begin(), t.files.end(), [](const std::string& f) {
    return testing::RoomOf(f).empty() && f.ends_with(".cpp") && !f.ends_with("_test.cpp");
  });
  EXPECT_LE(top, 12);
}

// The rule is not empty: a bind that used a TUN adapter, or the crypto that
// used the protocol, is named.
TEST(WgRooms, AForbiddenUseIsNamed) {
  testing::SourceTree t = testing::ReadSourceTree(kRoot, "wg");
  t.includes.push_back({"bind/bind_linux.cpp", "tun/tun.h"});
  t.includes.push_back({"crypto/crypto.cpp", "protocol/keys.h"});
  const std::vector<std::string> got = testing::RoomFaults(t, kRoot, Rule());
  const std::set<std::string> want = {"bind/bind_linux.cpp: bind may not use tun (wg/tun/tun.h)",
                                      "crypto/crypto.cpp: crypto may not use protocol (wg/protocol/keys.h)"};
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
}

}  // namespace
}  // namespace velmo::wg
