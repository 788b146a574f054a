// The program's window: a frameless web view that shows the embedded page and
// binds a table of operations to the page's script. This header is portable;
// on Linux run_linux.cpp implements Run and Alert with the GTK adapter
// (shell_linux.cpp, a window library with WebKitGTK, window_linux.h), in this
// process or, for a user the program serves as root, in a process of that
// user's; the Windows adapter (shell_windows.cpp) with WebView2.
//
// The page sees:
//   window.desktop.App.<Name>(...args)   a Promise of the operation's result
//                                        (parsed JSON), rejected with the
//                                        operation's error text
//   window.velmoWindow.minimise(), .toggleMaximise(), .isMaximised(), .quit(),
//                      .startDrag(), .shown(view)
// shown tells that the page has drawn its first frame with a view (the boot
// overlay, a gate, the ready page); the window logs it as "page shown".
// The title bar is the window's drag region: the page either calls
// startDrag on a press there, or marks the bar with the style property
// `--velmo-drag: drag` (and the bar's buttons with `--velmo-drag: no-drag`).
// The move starts only while the left button is still held. Having no frame,
// the window resizes from a press within a few pixels of its edges (nothing is
// intercepted while it is maximised).
//
// The page lives at velmo://app/ (a scheme of our own, registered secure and
// CORS-enabled; with WebView2 at https://velmo.invalid/, answered from the
// web view's resource requests) and is embedded by embed.cmake (a checkout
// without frontend/index.html embeds testdata instead). Navigation stays inside it;
// other links the user clicked open in the browser (xdg-open or the shell's
// open, http, https and mailto only); new windows are never the web view's
// (WebView2 opens one the user asked for in the browser). Each call
// posts a JSON message with a number through WebKit's script message with
// reply (WebKitGTK 2.40 or later) or WebView2's web message (answered by a
// message back with that number); the handler answers only the page's own
// address, runs the call on the worker pool (pool.h) and returns its answer
// to the UI thread. Pictures ("/icons/") run on a lane of their own
// (pictures.h), which answers each request once; the window answers it on
// the UI thread while it is there.
//
// Threads: the thread that called Run owns every GTK and WebKit object (on
// Windows: a single-threaded COM apartment owning the window and WebView2);
// other threads reach it only through the adapter's OnUI
// (g_main_context_invoke; on Windows a queue and a posted message),
// which is how Control works from any thread (PickDir off the UI thread waits
// for the user's answer). At close the pool drops queued work and waits for
// running calls before the shutdown hook runs. SIGTERM and SIGINT close the
// window like its close button. The pool's queue lock, the picture lane's
// lock and ShowRelay's lock are leaves: no lock is held while an operation runs or while the UI thread is
// asked for anything. The window draws 2D canvases in memory: WebKitGTK
// 2.50.6 ended its web process now and then in Skia's GPU resource cache on
// the boost screen (tools/webcrash reproduces it).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace velmo::shell {

// One bound method. argsJson is the JSON array of the page's arguments; the
// value is the result as JSON, the error the text the page's promise is
// rejected with ("code|message").
struct Operation {
  std::string name;
  std::function<std::expected<std::string, std::string>(std::string_view argsJson)> call;
};

// An embedded file of the page: its path from the web root without the
// leading "/" ("index.html", "js/app.js") and its bytes.
struct Asset {
  std::string_view path;
  std::string_view data;
};

// A request the page made that is not one of the embedded files.
struct Request {
  std::string method;  // "GET"
  std::string path;    // "/icons/arena", percent-encoding kept
  std::string query;   // "v=3", without "?"
  // The picture lane's first look (pictures.h): answer only from what is
  // kept on this computer, never waiting on the network, and with status 0
  // when the picture has to be fetched.
  bool storedOnly = false;
};

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  // Besides Content-Type; without a Cache-Control among them the window
  // sends "Cache-Control: no-cache".
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<Response(const Request&)>;

// What the rest of the program may do with the running window; every member
// may be called from any thread. Valid from the start hook until Run returns.
class Control {
 public:
  virtual ~Control() = default;
  // Closes the window; Run then returns.
  virtual void Quit() = 0;
  // Unminimises the window and brings it to the front; false when the
  // window is closing and will not show again.
  virtual bool Show() = 0;
  // Opens an http, https or mailto address in the user's browser, started
  // as the user the program serves (on Linux /usr/bin/xdg-open as that
  // user, base/asuser_linux.h), never with the program's own rights.
  virtual Result<void> Browse(const std::string& url) = 0;
  // A folder picker that may create folders; "" when the user cancelled.
  virtual Result<std::string> PickDir(const std::string& title, const std::string& start) = 0;
};

struct Options {
  std::string title = "Velmo";
  int width = 1280, height = 800;
  int minWidth = 1024, minHeight = 680;
  bool debug = false;             // developer tools and the context menu
  // The web view's own data (WebView2's user data folder). The Linux web
  // view keeps nothing on disk: it has no use for it.
  std::string dataDir;
  std::span<const Asset> assets;  // the page; "index.html" is the start page
  Handler icons;                  // requests under "/icons/"; none: 404
  std::vector<Operation> operations;
  int workers = 8;  // threads that run the operations
  int pictureWorkers = 4;  // threads that run icons (pictures.h), apart from them
  // The program's texts for the runtime's troubles that the window meets
  // when it opens (Windows); an empty one leaves the runtime's own result.
  struct Prompts {
    std::string notInstalled;     // no runtime, or none new enough
    std::string unsuitableFixed;  // a fixed runtime that cannot be used
  } prompts;
  // Called once on the UI thread when the window exists, before the page loads.
  std::function<void(Control&)> onStart;
  // Called once after the window has closed, before Run returns, also for
  // one closed before the page started; not when Run fails to make it.
  std::function<void()> onShutdown;
  Logger log;
};

// Starts ahead what the window needs and takes a while to start, so that it
// starts beside the program's own start: on Linux, for a user the program
// serves as root, the window's process (window_linux.h), which the next Run,
// Alert, Box or RuntimeVersion takes. Elsewhere nothing.
void PrepareWindow();

// Runs the window until it closes. Fails when there is no display or the
// window cannot be created; the shutdown hook then does not run.
Result<void> Run(Options opts);

// An error box captioned caption (a dialog when a display is there, and always
// a line on standard error). Blocks until it is closed.
void Alert(const std::string& caption, const std::string& text);

// Linux: a top-most box of that kind, shown as Alert shows its own (on
// Linux, for a user the program serves as root, by a process of that
// user's); true when it was answered Yes (OK for the others). Without a
// display the text goes to standard error and the answer is No.
enum class BoxKind { Error, Info, Question };
bool Box(BoxKind kind, const std::string& caption, const std::string& text);

// Linux: the window's process of a user the program serves as root, which
// the program starts from its own file with the argument kWindowProcessFlag
// alone (window_linux.h); its start hands over to this at once. The page is
// the program's own.
inline constexpr std::string_view kWindowProcessFlag = "--window-process";
int WindowProcess(std::span<const Asset> assets);

// A handle on the window that a second launch may reach before the window
// exists: Show calls made before Attach are kept and delivered at Attach.
class ShowRelay {
 public:
  // false once the window is closing or gone: the caller declines a knock.
  bool Show();
  void Attach(Control* c);
  void Detach();

 private:
  std::mutex mu_;
  Control* target_ = nullptr;
  bool pending_ = false;
  bool detached_ = false;
};

}  // namespace velmo::shell

namespace velmo::shell {

// The version of the web-view runtime the program runs with ("2.50.6");
// on Windows the WebView2 runtime the loader finds ("" when none), else the
// version its updater recorded.
std::string RuntimeVersion();

// Compares two runtime versions by the runtime's own rule: -1, 0 or 1.
// WebView2's loader compares them; elsewhere Errc::Unsupported (the caller
// compares the parts itself).
Result<int> CompareRuntimeVersions(std::string_view a, std::string_view b);

// The error of a window that could not start because a file that belongs
// beside the program is missing (WebView2Loader.dll); found with Find.
struct MissingFile {
  std::string name;
};

}  // namespace velmo::shell
