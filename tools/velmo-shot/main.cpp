// velmo-shot FILE.png: saves the whole X screen of $DISPLAY as a PNG and
// prints how much of it differs from its most common colour, so that a test
// can tell a drawn window from a blank screen. Exit code 1 when the screen
// cannot be read or saved, 3 when less than 1 % of it is drawn.
#include <gdk/gdk.h>

#include <cstdio>
#include <unordered_map>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velmo-shot FILE.png\n");
    return 2;
  }
  if (!gdk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "velmo-shot: no display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (!pb) {
    std::fprintf(stderr, "velmo-shot: cannot read the screen\n");
    return 1;
  }
  GError* err = nullptr;
  if (!gdk_pixbuf_save(pb, argv[1], "png", &err, nullptr)) {
    std::fprintf(stderr, "velmo-shot: %s\n", err ? err->message : "save failed");
    return 1;
  }
  int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  std::unordered_map<guint32, long> counts;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guchar* p = px + y * stride + x * n;
      ++counts[(guint32(p[0]) << 16) | (guint32(p[1]) << 8) | p[2]];
    }
  long most = 0;
  for (auto& [c, k] : counts) most = k > most ? k : most;
  double drawn = 1.0 - double(most) / double(long(w) * h);
  std::printf("velmo-shot: %s %dx%d colours=%zu drawn=%.3f\n", argv[1], w, h, counts.size(), drawn);
  g_object_unref(pb);
  return drawn < 0.01 ? 3 : 0;
}
