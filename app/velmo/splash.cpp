#include "velmo/splash.h"

#include "base/strings.h"

namespace velmo::startup {

int SplashDPI(int systemDpi) { return systemDpi < 96 ? 96 : systemDpi; }

int Px(int v, int dpi) { return static_cast<int>(static_cast<std::int32_t>(v) * static_cast<std::int32_t>(dpi) / 96); }

SplashSize SplashSizeAt(int dpi) { return {dpi * 560 / 96, dpi * 300 / 96}; }

Point SplashOrigin(SplashSize s, int screenW, int screenH) { return {(screenW - s.w) / 2, (screenH - s.h) / 2}; }

Hexagon SplashClip(SplashSize s, int dpi) {
  int c = Px(18, dpi);
  return {{{c, 0}, {s.w, 0}, {s.w, s.h - c}, {s.w - c, s.h}, {0, s.h}, {0, c}}};
}

Hexagon SplashOutline(SplashSize s, int dpi) {
  int c = Px(18, dpi);
  return {{{c, 0}, {s.w - 1, 0}, {s.w - 1, s.h - c - 1}, {s.w - c - 1, s.h - 1}, {0, s.h - 1}, {0, c}}};
}

std::array<int, 4> SplashTopBar(int dpi) {
  int c = Px(18, dpi);
  return {c, 0, c + Px(120, dpi), Px(4, dpi)};
}

Hexagon SplashLogo(int part, int dpi) {
  static constexpr Hexagon kGrid[3] = {
      {{{14, 0}, {64, 0}, {64, 50}, {50, 64}, {0, 64}, {0, 14}}},
      {{{32, 9}, {52, 29}, {45, 36}, {32, 23}, {19, 36}, {12, 29}}},
      {{{32, 28}, {52, 48}, {45, 55}, {32, 42}, {19, 55}, {12, 48}}},
  };
  int s = Px(38, dpi), ox = Px(34, dpi), oy = Px(30, dpi);
  Hexagon out;
  for (size_t k = 0; k < 6; ++k) {
    const Point& p = kGrid[part < 0 || part > 2 ? 0 : part][k];
    out[k] = {ox + s * p.x / 64, oy + s * p.y / 64};
  }
  return out;
}

Quad SplashBadge(int r, int u, int t, int dpi) {
  int five = Px(5, dpi), twelve = Px(12, dpi);
  return {{{r + five, t - Px(2, dpi)}, {r + u + twelve + five, t - Px(2, dpi)}, {r + u + twelve, t + Px(27, dpi)}, {r, t + Px(27, dpi)}}};
}

Quad SplashUnderline(int left, int b, int dpi) {
  return {{{left, b + Px(6, dpi)}, {left + Px(56, dpi), b + Px(6, dpi)}, {left + Px(51, dpi), b + Px(11, dpi)}, {left, b + Px(11, dpi)}}};
}

Quad SplashSegment(int i, int left, int right, int dpi) {
  int top = Px(234, dpi), bottom = Px(244, dpi), g = Px(4, dpi), k = Px(3, dpi);
  int sw = (right - left - 25 * g) / 26;
  int x = left + i * (g + sw);
  return {{{x + k, top}, {x + k + sw, top}, {x + sw, bottom}, {x, bottom}}};
}

SplashColour SplashSegmentColour(int i, std::int64_t tick) {
  std::int64_t pos = (tick / 2) % 33;
  std::int64_t d = i - pos;
  if (d >= -3 && d <= -1) return kAccent;
  if (d >= -7 && d <= -4) return kTrailing;
  return kIdleBar;
}

std::string SplashElapsed(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  std::int64_t s = seconds % 60;
  return Cat(seconds / 60, ":", s < 10 ? "0" : "", s);
}

}  // namespace velmo::startup
