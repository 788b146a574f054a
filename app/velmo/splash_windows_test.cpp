// The splash window under wine's GDI: shown top-most at its size, repainted
// by its timer, and ended either by the user (onCancel) or by Close (no
// onCancel); one at a time.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "velmo/splash.h"

namespace velmo::startup {
namespace {

HWND FindSplash() { return ::FindWindowW(L"VelmoSplash", L"Velmo"); }

bool WaitGone() {
  for (int i = 0; i < 6000 && FindSplash(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return FindSplash() == nullptr;
}

TEST(SplashWindow, ClosedByTheUserOrByTheProgram) {
  std::atomic<int> cancelled{0};
  auto s = ShowSplash(std::string(kSplashTitle), std::string(kSplashSub), std::string(kSplashFoot), [&] { ++cancelled; });
  ASSERT_TRUE(s) << s.error().Text();
  HWND h = FindSplash();
  ASSERT_TRUE(h);
  RECT r{};
  ASSERT_TRUE(::GetWindowRect(h, &r));
  SplashSize want = SplashSizeAt(SplashDPI(static_cast<int>(::GetDpiForSystem())));
  EXPECT_EQ(r.right - r.left, want.w);
  EXPECT_EQ(r.bottom - r.top, want.h);
  EXPECT_TRUE(::GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOPMOST);

  auto again = ShowSplash("a", "b", "c", [] {});
  EXPECT_FALSE(again) << "a second splash was shown";

  // A few timer ticks repaint it; then the user closes it (Alt+F4).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::PostMessageW(h, WM_CLOSE, 0, 0);
  EXPECT_TRUE(WaitGone());
  EXPECT_EQ(cancelled, 1);
  (*s)->Close();
  EXPECT_EQ(cancelled, 1);

  // Closed by the program: no onCancel.
  auto t = ShowSplash("x", "y", "z", [&] { ++cancelled; });
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_TRUE(FindSplash());
  (*t)->Close();
  EXPECT_TRUE(WaitGone());
  EXPECT_EQ(cancelled, 1);
}

}  // namespace
}  // namespace velmo::startup
