// A test's XSETTINGS manager, run as the user of a served-user test: it takes
// the display's settings selection and publishes Gtk/Modules naming one
// module, as any program of the user's may. "ready" on standard output once
// published; it keeps the selection until it is killed.
//   velmo_test_xsettings DISPLAY MODULE_PATH
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void Put32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void Pad(std::string& out) {
  while (out.size() % 4) out.push_back('\0');
}

// The settings property: this machine's byte order, serial 0, one string.
std::string Settings(const std::string& name, const std::string& value) {
  std::string out;
  const std::uint16_t probe = 1;
  out.push_back(*reinterpret_cast<const char*>(&probe) == 1 ? 0 : 1);  // LSBFirst : MSBFirst
  out.append(3, '\0');
  Put32(out, 0);
  Put32(out, 1);
  out.push_back(1);  // a string
  out.push_back(0);
  const auto n = static_cast<std::uint16_t>(name.size());
  out.append(reinterpret_cast<const char*>(&n), 2);
  out += name;
  Pad(out);
  Put32(out, 0);
  Put32(out, static_cast<std::uint32_t>(value.size()));
  out += value;
  Pad(out);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Display* d = XOpenDisplay(argv[1]);
  if (!d) return 1;
  const int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  Window w = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  Atom selection = XInternAtom(d, ("_XSETTINGS_S" + std::to_string(screen)).c_str(), False);
  Atom prop = XInternAtom(d, "_XSETTINGS_SETTINGS", False);
  Atom manager = XInternAtom(d, "MANAGER", False);
  const std::string data = Settings("Gtk/Modules", argv[2]);
  XChangeProperty(d, w, prop, prop, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<int>(data.size()));
  XSetSelectionOwner(d, selection, w, CurrentTime);
  if (XGetSelectionOwner(d, selection) != w) return 1;
  XClientMessageEvent ev{};
  ev.type = ClientMessage;
  ev.window = root;
  ev.message_type = manager;
  ev.format = 32;
  ev.data.l[0] = CurrentTime;
  ev.data.l[1] = static_cast<long>(selection);
  ev.data.l[2] = static_cast<long>(w);
  XSendEvent(d, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&ev));
  XSync(d, False);
  std::puts("ready");
  std::fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
  }
}
