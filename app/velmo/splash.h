// The first-start splash shown while the web-view runtime is installed: its
// geometry, colours, fonts and texts as pure functions of the screen's DPI,
// the timer's ticks and the time. Sizes are given at 96 DPI and pass through
// Px; the window itself is drawn by the Windows adapter (splash_windows.cpp:
// a GDI pop-up on a thread of its own with its message loop, every frame drawn
// into a memory bitmap and copied in one block; the user's close calls
// onCancel, Close does not).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::startup {

struct Point {
  int x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
using Hexagon = std::array<Point, 6>;
using Quad = std::array<Point, 4>;

// The nine colours as 0xRRGGBB, by index (0 background ... 8 trailing bar).
inline constexpr std::array<std::uint32_t, 9> kSplashPalette{0x0A0B0E, 0x3A4150, 0x242935, 0xF2F4F8, 0xAAB1BF,
                                                             0x7D8595, 0x27E1FA, 0x031419, 0x157A89};
enum SplashColour { kBackground, kOutline, kIdleBar, kTitle, kSubtitle, kFooter, kAccent, kInk, kTrailing };

struct SplashFont {
  std::string_view face;
  int size;  // character height at 96 DPI
  int weight;
};
inline constexpr SplashFont kFontTitle{"Bahnschrift", 36, 700};
inline constexpr SplashFont kFontBrand{"Bahnschrift", 21, 700};
inline constexpr SplashFont kFontText{"Segoe UI", 15, 400};
inline constexpr SplashFont kFontSmall{"Segoe UI", 13, 400};
inline constexpr SplashFont kFontMono{"Consolas", 13, 400};

inline constexpr std::string_view kSplashTitle = "ГОТОВИМ VELMO";
inline constexpr std::string_view kSplashSub =
    "Первый запуск: ставим компонент Windows, на котором работает окно приложения. Это один раз и займёт 1–2 минуты.";
inline constexpr std::string_view kSplashFoot = "Не закрывайте: Velmo откроется сам";

// The DPI the splash draws at: the system's, or 96 when unknown or lower.
int SplashDPI(int systemDpi);
// v at dpi, truncated toward zero.
int Px(int v, int dpi);

struct SplashSize {
  int w = 0, h = 0;
};
SplashSize SplashSizeAt(int dpi);
// Top-left of the window centred on a screen of this size.
Point SplashOrigin(SplashSize s, int screenW, int screenH);
// The window's clip: the top-left and bottom-right corners cut by Px(18).
Hexagon SplashClip(SplashSize s, int dpi);
// The one-pixel outline drawn just inside the clip.
Hexagon SplashOutline(SplashSize s, int dpi);
// The accent bar on the top edge, as left, top, right, bottom.
std::array<int, 4> SplashTopBar(int dpi);
// The logo's three hexagons: 0 the body (accent), 1 the first chevron (ink),
// 2 the second (trailing).
Hexagon SplashLogo(int part, int dpi);
// The badge behind the product word's second part: r is the right edge of the
// first part plus Px(4), u the second part's width, t the line's top.
Quad SplashBadge(int r, int u, int t, int dpi);
// The title's underline; b is the bottom of the drawn title.
Quad SplashUnderline(int left, int b, int dpi);
// Bar segment i (0 to 25) between left and right.
Quad SplashSegment(int i, int left, int right, int dpi);
// The colour of bar segment i after tick timer ticks of 50 ms.
SplashColour SplashSegmentColour(int i, std::int64_t tick);
// "m:ss" for the seconds since the splash appeared.
std::string SplashElapsed(std::int64_t seconds);

// ---- the window (splash_windows.cpp) ----

// A shown splash. Close (or the destructor) ends it without onCancel, and
// waits for its thread at most 2 s.
class Splash {
 public:
  virtual ~Splash() = default;
  virtual void Close() = 0;
};

// Shows the splash on a thread of its own; onCancel runs on that thread
// when the user closes the window. One splash at a time in the process.
Result<std::unique_ptr<Splash>> ShowSplash(std::string title, std::string sub, std::string foot,
                                           std::function<void()> onCancel);

}  // namespace velmo::startup
