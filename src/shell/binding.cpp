/*
 * Turns the bridge script's JSON messages into typed requests, runs named operations and packs
 * their outcomes for the page. BridgeScript produces the page's half: its calls arrive as text for
 * ParseMessage, a call's name and arguments suit Binding::Call, and a window request's name is
 * resolved by ParseWindowFn. ReplyMessage wraps an outcome under the id the page chose, which the
 * script uses to find the waiting promise. Malformed input comes back as a failed Result or a
 * rejecting Reply, not as an exception from the JSON parser.
 */
#include "shell/binding.h"

#include <algorithm>
#include <exception>

#include "base/jsonx.h"
#include "base/strings.h"

namespace velmo::shell {
namespace {

using json::Json;

// Texts the page may show: the page prints a rejection's message as it is.
std::string Reject(std::string_view message) { return Cat("error|", message); }

// A JSON string with its quotes is also a JavaScript string literal, so the result can be pasted
// into the script as an expression.
std::string JSString(std::string_view s) { return json::Dump(Json(std::string(s))); }

}  // namespace

Result<Message> ParseMessage(std::string_view text) {
  // The last argument turns parse exceptions off: bad text yields a discarded value, which the
  // next line tests.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Errc::Invalid, "bridge message: not a JSON object");
  auto op = j.find("op");
  auto name = j.find("name");
  // Each end() test comes before the dereference of the same iterator, so a missing key is refused
  // without being read.
  if (op == j.end() || !op->is_string() || name == j.end() || !name->is_string())
    return Fail(Errc::Invalid, "bridge message: want op and name");
  Message m;
  m.name = name->get<std::string>();
  if (auto id = j.find("id"); id != j.end() && !id->is_null()) {
    // An id that is absent or null leaves m.id at 0. One that is present must be an integer, so
    // 1.5 and "7" are refused.
    if (!id->is_number_integer()) return Fail(Errc::Invalid, "bridge message: id is not a whole number");
    m.id = id->get<std::int64_t>();
  }
  if (*op == "call") {
    m.kind = Message::Kind::Call;
    auto args = j.find("args");
    // Operations take a JSON array, so missing or null arguments become an empty one.
    if (args == j.end() || args->is_null()) m.args = "[]";
    else if (args->is_array()) m.args = json::Dump(*args);
    else return Fail(Errc::Invalid, "bridge message: args is not an array");
  } else if (*op == "shown") {
    m.kind = Message::Kind::Shown;
    // The match is exact and case-sensitive, so text of the page's own making cannot pass as a
    // view name.
    if (std::find(std::begin(kShownViews), std::end(kShownViews), m.name) == std::end(kShownViews))
      return Fail(Errc::Invalid, Cat("bridge message: no view ", Quote(m.name)));
  } else if (*op == "window") {
    // The name is not checked here. ParseWindowFn decides whether such a function exists.
    m.kind = Message::Kind::Window;
  } else {
    return Fail(Errc::Invalid, Cat("bridge message: unknown op ", Quote(op->get<std::string>())));
  }
  return m;
}

std::string ReplyMessage(std::int64_t id, const Reply& r) {
  Json j = Json::object();
  j["id"] = id;
  j["ok"] = r.ok;
  // The result's JSON is stored as a string inside this object, so the page decodes twice: once
  // for the message and once for the text. A rejection's text is not JSON and is used as it
  // stands.
  j["text"] = r.text;
  // A rejection carries system error texts, which need not be UTF-8.
  return json::Dump(j);
}

Result<WindowFn> ParseWindowFn(std::string_view name) {
  if (name == "minimise") return WindowFn::Minimise;
  if (name == "toggleMaximise") return WindowFn::ToggleMaximise;
  if (name == "isMaximised") return WindowFn::IsMaximised;
  if (name == "quit") return WindowFn::Quit;
  if (name == "drag") return WindowFn::Drag;
  // These names are what the script builds by putting "resize-" before the edge letters, the
  // vertical one first. The order matters: "resize-ne" is known and "resize-en" is not.
  static constexpr std::pair<std::string_view, WindowFn> kEdges[] = {
      {"resize-n", WindowFn::ResizeN},   {"resize-ne", WindowFn::ResizeNE}, {"resize-e", WindowFn::ResizeE},
      {"resize-se", WindowFn::ResizeSE}, {"resize-s", WindowFn::ResizeS},   {"resize-sw", WindowFn::ResizeSW},
      {"resize-w", WindowFn::ResizeW},   {"resize-nw", WindowFn::ResizeNW},
  };
  for (const auto& [n, fn] : kEdges)
    if (name == n) return fn;
  return Fail(Errc::NotFound, Cat("no window function ", Quote(name)));
}

// Joins fixed script text with two inserted values, the handler name and the list of operations. A
// second run in the same document stops at once because window.desktop is already defined. Without
// a WebKit handler, each posted message leaves its promise in a map under its id until an answer
// with that id settles it. Ids start at 1 or above, so none equals the 0 that ParseMessage uses
// for no id. Failed calls throw the plain message string to the page, not an Error object.
std::string BridgeScript(std::span<const std::string> names) {
  Json list = Json::array();
  for (const auto& n : names) list.push_back(n);
  // The script treats the outer 5 pixels as edges. In an 800 by 600 window a press at (797, 2)
  // gives "n" since 2 < 5 and "e" since 797 >= 795, so it posts "resize-ne". Two listeners see
  // that press. The title bar one returns when edgeOf finds an edge, so the press resizes and does
  // not also drag. The maximised flag is asked for at the start and after each resize, and while
  // it is set there are no edges.
  return Cat(R"JS((() => {
  "use strict";
  if (window.desktop !== undefined) return;
  const kit = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[)JS",
             JSString(kHandlerName), R"JS(];
  const view = window.chrome && window.chrome.webview;
  if (!kit && !view) return;
  // Every message carries a number of its own. WebKit answers a message
  // itself; WebView2 posts the answer back as {id, ok, text}. Each document
  // counts from a start of its own, so an answer meant for the document
  // before a reload matches no call of this one.
  let next = 1 + Math.floor(Math.random() * 2 ** 40);
  const waiting = new Map();
  if (!kit) {
    view.addEventListener("message", (ev) => {
      const m = ev.data;
      if (!m || typeof m.id !== "number" || !waiting.has(m.id)) return;
      const w = waiting.get(m.id);
      waiting.delete(m.id);
      if (m.ok) w.resolve(m.text);
      else w.reject(new Error(String(m.text)));
    });
  }
  const post = (msg) => {
    const text = JSON.stringify(Object.assign({id: next++}, msg));
    if (kit) return kit.postMessage(text);
    const id = next - 1;
    return new Promise((resolve, reject) => {
      waiting.set(id, {resolve, reject});
      view.postMessage(text);
    });
  };
  const text = (e) => (e && typeof e.message === "string" ? e.message : String(e));
  const parse = (t) => (t === undefined || t === null || t === "" ? null : JSON.parse(t));
  const call = (name, args) => post({op: "call", name, args}).then(parse, (e) => { throw text(e); });
  const win = (name) => post({op: "window", name}).then(parse, (e) => { throw text(e); });
  const App = {};
  for (const name of )JS",
             json::Dump(list), R"JS() App[name] = (...args) => call(name, args);
  Object.defineProperty(window, "desktop", {value: Object.freeze({App: Object.freeze(App)})});
  Object.defineProperty(window, "velmoWindow", {value: Object.freeze({
    minimise: () => win("minimise"),
    toggleMaximise: () => win("toggleMaximise"),
    isMaximised: () => win("isMaximised"),
    quit: () => win("quit"),
    // Moves the window with the pointer while the left button is held.
    startDrag: () => win("drag"),
    // Tells the shell that a frame with the view has been drawn.
    shown: (view) => post({op: "shown", name: String(view)}).then(() => null, () => null),
  })});
  // The window has no frame: a press within a few pixels of its edges
  // resizes it, and the pointer shows where.
  const EDGE = 5;
  let maximised = false;  // a maximised window has no edges to pull
  const recheck = () => win("isMaximised").then((m) => { maximised = !!m; }, () => {});
  window.addEventListener("resize", recheck);
  recheck();
  const edgeOf = (ev) => {
    if (maximised) return "";
    const w = window.innerWidth, h = window.innerHeight;
    const v = ev.clientY < EDGE ? "n" : ev.clientY >= h - EDGE ? "s" : "";
    const g = ev.clientX < EDGE ? "w" : ev.clientX >= w - EDGE ? "e" : "";
    return v + g;
  };
  const CURSORS = {n: "ns-resize", s: "ns-resize", e: "ew-resize", w: "ew-resize",
                   ne: "nesw-resize", sw: "nesw-resize", nw: "nwse-resize", se: "nwse-resize"};
  // The title bar: a press on an element whose style says --velmo-drag: drag
  // moves the window (a double click is the page's own to handle).
  document.addEventListener("mousedown", (ev) => {
    if (ev.button !== 0 || ev.detail > 1 || !(ev.target instanceof Element) || edgeOf(ev)) return;
    if (getComputedStyle(ev.target).getPropertyValue("--velmo-drag").trim() !== "drag") return;
    ev.preventDefault();
    win("drag").catch(() => {});
  }, true);
  let shown = "";
  document.addEventListener("mousemove", (ev) => {
    const edge = ev.buttons ? "" : edgeOf(ev);
    if (edge === shown) return;
    shown = edge;
    document.documentElement.style.cursor = edge ? CURSORS[edge] : "";
  }, true);
  document.addEventListener("mousedown", (ev) => {
    if (ev.button !== 0) return;
    const edge = edgeOf(ev);
    if (!edge) return;
    ev.preventDefault();
    ev.stopPropagation();
    win("resize-" + edge).catch(() => {});
  }, true);
})();
)JS");
}

Binding::Binding(std::vector<Operation> ops) {
  for (auto& op : ops) {
    // The name is copied out first because moving op into the map takes op.name along with it.
    std::string name = op.name;
    // When two operations share a name, the later one replaces the earlier.
    ops_.insert_or_assign(std::move(name), std::move(op));
  }
}

std::vector<std::string> Binding::Names() const {
  std::vector<std::string> out;
  // The map is ordered by key, so the names come out sorted whatever order the operations were
  // given in.
  for (const auto& [name, op] : ops_) out.push_back(name);
  return out;
}

Reply Binding::Call(std::string_view name, std::string_view argsJson) const {
  auto it = ops_.find(name);
  // An entry whose function is empty is reported like an unknown name, so the call below always
  // has a target.
  if (it == ops_.end() || !it->second.call) return {false, Reject(Cat("Неизвестная операция ", Quote(name)))};
  // The parsed value serves only as a check. The operation receives the original text and reads it
  // itself.
  Json args = Json::parse(argsJson, nullptr, false);
  if (args.is_discarded() || !args.is_array()) return {false, Reject(Cat("Неверные аргументы операции ", name))};
  std::expected<std::string, std::string> r;
  // Whatever the operation throws is turned into a rejection here, so the page gets an answer and
  // the caller sees no exception.
  try {
    r = it->second.call(argsJson);
  } catch (const std::exception& e) {
    return {false, Reject(Cat("Сбой операции ", name, ": ", e.what()))};
  } catch (...) {
    return {false, Reject(Cat("Сбой операции ", name))};
  }
  // The operation's own error goes out unchanged, without the "error|" code that Reject puts
  // before the texts made here.
  if (!r) return {false, std::move(r.error())};
  // An operation with nothing to return gives an empty string, which is not valid JSON. Sending
  // "null" keeps a successful reply parseable.
  if (r->empty()) return {true, "null"};
  // The page runs JSON.parse on a successful text, so a broken result is caught here and named
  // after its operation.
  if (Json::parse(*r, nullptr, false).is_discarded())
    return {false, Reject(Cat("Операция ", name, " вернула не JSON"))};
  return {true, std::move(*r)};
}

}  // namespace velmo::shell
