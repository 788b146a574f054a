// The WLAN service's answers, read as the watchers decide by them.
#include "desktop/live/watchers/wifi_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace velmo::desktop {
namespace {

TEST(WindowsWLAN, NotConnectedIsNoLinkNotAFailure) {
  struct Case {
    DWORD err;
    Errc want;
  } cases[] = {
      {ERROR_INVALID_STATE, Errc::NotFound},  // the interface is not connected
      {ERROR_NOT_FOUND, Errc::NotFound},
      {ERROR_ACCESS_DENIED, Errc::Permission},
      {ERROR_NOT_SUPPORTED, Errc::Unsupported},
      {ERROR_NOT_ENOUGH_MEMORY, Errc::IO},
  };
  for (const auto& c : cases) EXPECT_EQ(WLANError("WlanQueryInterface", c.err).Code(), c.want) << c.err;
}

}  // namespace
}  // namespace velmo::desktop
