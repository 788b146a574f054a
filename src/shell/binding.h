// The page's side of the binding: the script that defines window.desktop.App
// and window.velmoWindow, the messages it posts, and the dispatch of a call to
// the operation table. All of it is free of the web view.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace velmo::shell {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kHandlerName = "velmo";

// The outcome of one call: ok with the result's JSON, or the rejection text.
struct Reply {
  bool ok = false;
  std::string text;
};

// One message of the bridge script.
struct Message {
  enum class Kind { Call, Window, Shown };
  Kind kind = Kind::Call;
  std::string name;  // the operation, or the window function
  std::string args;  // Call: the JSON array of the arguments
  std::int64_t id = 0;  // the page's number for the call, 0 when it gave none
};

// The bridge's messages are JSON objects: {"op":"call","id":7,
// "name":"Version","args":[...]}, {"op":"window","id":8,"name":"minimise"}
// or {"op":"shown","id":9,"name":"overlay"}: the page has drawn its first
// frame with the named view (one of kShownViews), which the shell logs as
// "page shown" with what=<name>, so the log times what the player sees.
// A web view whose messages carry no reply (WebView2) answers by id with
// ReplyMessage: {"id":7,"ok":true,"text":"<the result's JSON>"}; WebKitGTK
// answers each message itself.
Result<Message> ParseMessage(std::string_view text);

// The views a "shown" message may name: the boot overlay, a gate (sign-in,
// update, install), the ready page.
inline constexpr std::string_view kShownViews[] = {"overlay", "gate", "ready"};
std::string ReplyMessage(std::int64_t id, const Reply& r);

// The window functions the bridge may ask for.
// The Resize functions start resizing from an edge or corner of the window.
enum class WindowFn {
  Minimise, ToggleMaximise, IsMaximised, Quit, Drag,
  ResizeN, ResizeNE, ResizeE, ResizeSE, ResizeS, ResizeSW, ResizeW, ResizeNW,
};
Result<WindowFn> ParseWindowFn(std::string_view name);

// The script injected before the page's own: names are the bound operations.
std::string BridgeScript(std::span<const std::string> names);

// The operation table by name.
class Binding {
 public:
  explicit Binding(std::vector<Operation> ops);

  std::vector<std::string> Names() const;
  // Runs the named operation with argsJson (a JSON array). An unknown name,
  // arguments that are not a JSON array, and an operation that throws are
  // rejections of the code "error"; a result that is not JSON is one too.
  Reply Call(std::string_view name, std::string_view argsJson) const;

 private:
  std::map<std::string, Operation, std::less<>> ops_;
};

}  // namespace velmo::shell
