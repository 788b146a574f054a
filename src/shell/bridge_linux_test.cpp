// The bridge script's WebView2 side under node: a page's call posts a
// numbered message and its promise settles by the answer of that number,
// whatever order the answers come in; answers of no call are ignored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "shell/binding.h"
#include "testing/netns.h"

namespace velmo::shell {
namespace {

constexpr const char* kNode = "/usr/bin/node";

// A window with WebView2's chrome.webview and nothing of WebKit's.
constexpr std::string_view kHost = R"JS(
const posted = [], listeners = [];
globalThis.window = globalThis;
window.addEventListener = () => {};
window.chrome = {webview: {
  postMessage: (t) => posted.push(JSON.parse(t)),
  addEventListener: (kind, f) => { if (kind === "message") listeners.push(f); },
}};
globalThis.document = {addEventListener: () => {}, documentElement: {style: {}}};
globalThis.getComputedStyle = () => ({getPropertyValue: () => ""});
globalThis.Element = class {};
)JS";

constexpr std::string_view kPage = R"JS(
const reply = (m) => listeners.forEach((f) => f({data: m}));
(async () => {
  const out = [];
  const echo = window.desktop.App.Echo(1, "x");
  const fail = window.desktop.App.Fail();
  const max = window.velmoWindow.isMaximised();
  const e = posted.find((m) => m.name === "Echo"), f = posted.find((m) => m.name === "Fail");
  const w = posted.filter((m) => m.name === "isMaximised").pop();
  out.push(e.op + " " + JSON.stringify(e.args) + " " + f.op + " " + w.op);
  out.push(String(new Set(posted.map((m) => m.id)).size === posted.length));
  reply({id: 999, ok: true, text: "1"});
  reply(null);
  reply("text");
  reply({id: w.id, ok: true, text: "true"});
  reply({id: f.id, ok: false, text: "offline|Нет связи"});
  reply({id: e.id, ok: true, text: "[1,\"x\"]"});
  reply({id: e.id, ok: true, text: "[2]"});  // a second answer finds no call
  out.push(JSON.stringify(await echo));
  try { await fail; out.push("resolved"); } catch (err) { out.push("rejected " + err); }
  out.push(String(await max));
  console.log(out.join("\n"));
})();
)JS";

// What node prints for the host, the bridge and page, or the error.
Result<std::string> RunPage(std::string_view page) {
  auto dir = std::filesystem::temp_directory_path() / Cat("velmo-bridge-", ::getpid());
  std::filesystem::create_directories(dir);
  auto file = dir / "bridge.js";
  std::vector<std::string> names{"Echo", "Fail"};
  std::ofstream(file) << kHost << BridgeScript(names) << page;
  auto r = velmo::testing::Run({kNode, file.string()});
  std::filesystem::remove_all(dir);
  if (!r) return Fail(r.error());
  if (r->status != 0) return Fail(Errc::IO, Cat("node: ", r->output));
  return r->output;
}

TEST(Bridge, WebView2CallsSettleByTheirNumber) {
  ASSERT_TRUE(std::filesystem::exists(kNode)) << "node runs the bridge's test (scripts/packages/frontend.txt)";
  auto out = RunPage(kPage);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "call [1,\"x\"] call window\ntrue\n[1,\"x\"]\nrejected offline|Нет связи\ntrue\n");
}

TEST(Bridge, EachDocumentNumbersItsCallsFromAStartOfItsOwn) {
  ASSERT_TRUE(std::filesystem::exists(kNode)) << "node runs the bridge's test (scripts/packages/frontend.txt)";
  // Two loads of the page: the first call's number differs, and is a whole
  // number the host reads back exactly.
  constexpr std::string_view kFirst = R"JS(
window.desktop.App.Echo();
const id = posted[0].id;
console.log(Number.isSafeInteger(id) && id > 0 ? String(id) : "bad " + id);
)JS";
  auto a = RunPage(kFirst), b = RunPage(kFirst);
  ASSERT_TRUE(a && b) << (a ? b.error().Text() : a.error().Text());
  EXPECT_EQ(a->find("bad"), std::string::npos) << *a;
  EXPECT_NE(*a, *b) << "both documents start at " << *a;
}

}  // namespace
}  // namespace velmo::shell
