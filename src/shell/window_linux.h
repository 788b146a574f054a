// The Linux window's pieces shared by its two ways of running: in the
// program's own process, or, when the program runs as root for a user, in a
// process of that user's (userwindow_linux.cpp starts and serves it,
// windowproc_linux.cpp is its side), where GTK and WebKit live alone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asuser_linux.h"
#include "base/error.h"
#include "base/log.h"
#include "base/strings.h"
#include "shell/binding.h"
#include "shell/shell.h"

namespace velmo::shell {

inline constexpr std::string_view kCrashText = "Окно Velmo неожиданно закрылось. Запустите Velmo ещё раз.";

// Whether url may open in the browser: http, https and mailto.
inline bool BrowsableURL(std::string_view url) {
  const std::string lower = ToLower(url.substr(0, 8));
  return lower.starts_with("https://") || lower.starts_with("http://") || lower.starts_with("mailto:");
}
// Opens url in the browser as the user the program serves.
Result<void> OpenInBrowser(const std::string& url);

// What the window asks of the program behind it.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::vector<std::string> Names() const = 0;
  // Runs the named operation; done gets its answer exactly once, on any
  // thread. false when the host takes no more calls (done is never called).
  virtual bool Call(std::string name, std::string args, std::function<void(Reply)> done) = 0;
  // A picture of the page ("/icons/"); done is called exactly once.
  virtual void Picture(const Request& r, std::function<void(const Response&)> done) = 0;
  virtual Result<void> Browse(const std::string& url) = 0;
  virtual void Log(Level l, std::string_view msg, std::vector<Attr> attrs) = 0;
  // The window has closed: no more work is taken, and what runs is waited for.
  virtual void Close() = 0;
};

// The window library (shell_linux.cpp): GTK and WebKitGTK live in a module
// of their own, which the build embeds in the program. Only a process that
// shows a window loads it (Gtk), from a sealed in-memory copy of those bytes,
// so the program run as root for a user never maps GTK or WebKit at all. Its
// functions, through WindowApi:
//   initGtk         initialises GTK once; false without a display
//   onUI            runs fn on the window's thread (the default main context's)
//   showBox         the box, GTK initialised; true for Yes or OK
//   runWindow       the GTK window over host until it closes (GTK
//                   initialised); Options give the look, the page and the
//                   hooks, their operations and icons are the host's
//                   business; Errc::Closed with kCrashText when the web
//                   view's process ended
//   runtimeVersion  WebKitGTK's version ("2.50.6")
inline constexpr int kWindowApiVersion = 1;
struct WindowApi {
  int version = 0;
  bool (*initGtk)() = nullptr;
  void (*onUI)(std::function<void()> fn) = nullptr;
  bool (*showBox)(BoxKind kind, const std::string& caption, const std::string& text) = nullptr;
  Result<void> (*runWindow)(Options opts, Host& host) = nullptr;
  std::string (*runtimeVersion)() = nullptr;
};
// The library, loaded at the first call.
Result<const WindowApi*> Gtk();

// The account the program serves as root, when it serves one (not itself).
Result<std::optional<RunAs>> ServedAccount();

// The window, or the box, in a process of who's (userwindow_linux.cpp).
Result<void> RunForUser(Options opts, const RunAs& who);
// Starts the window's process of who's ahead (PrepareWindow).
void PrepareForUser(const RunAs& who);
// WebKitGTK's version as the window's process of who's tells it ("" when it
// cannot).
std::string RuntimeVersionForUser(const RunAs& who);
bool BoxForUser(const RunAs& who, BoxKind kind, const std::string& caption, const std::string& text);

// The window's process: started from the program's own file, as the user,
// with its socket as descriptor kWindowFd.
inline constexpr int kWindowFd = 3;
struct Started {
  int pid = -1;
  int fd = -1;  // the program's end of the socket
};
Result<Started> StartWindowProcess(const RunAs& who);
// Serves the window's process started so until it ends (RunForUser's part
// after the start); the process is reaped before it returns.
Result<void> ServeWindow(Options opts, Started s);

}  // namespace velmo::shell
