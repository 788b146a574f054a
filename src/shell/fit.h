// The window's geometry rules that need no window: sizes in the page's
// pixels scaled to the screen's DPI, and fitted to a monitor's work area.
#pragma once

namespace velmo::shell {

struct Size {
  int width = 0, height = 0;
};

// v page pixels at dpi (96 is one to one), rounded to the nearest pixel.
int ScaleToDPI(int v, unsigned dpi);

// The smallest size the window may be dragged to: the page's least size at
// the window's DPI, but never more than the work area of the window's
// monitor, so that the whole window, its own title bar and buttons
// included, stays on the screen. An empty work area (none known) leaves
// the page's least size.
Size MinTrackSize(Size least, unsigned dpi, Size work);

}  // namespace velmo::shell
