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

TEST(Bridge, WebView2CallsSettleByTheirNumber) {
  ASSERT_TRUE(std::filesystem::exists(kNode)) << "node runs the bridge's test (scripts/packages/frontend.txt)";
  auto dir = std::filesystem::temp_directory_path() / Cat("velmo-bridge-", ::getpid());
  std::filesystem::create_directories(dir);
  auto file = dir / "bridge.js";
  std::vector<std::string> names{"Echo", "Fail"};
  std::ofstream(file) << kHost << BridgeScript(names) << kPage;
  auto r = velmo::testing::Run({kNode, file.string()});
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 0) << r->output;
  EXPECT_EQ(r->output, "call [1,\"x\"] call window\ntrue\n[1,\"x\"]\nrejected offline|Нет связи\ntrue\n");
}

}  // namespace
}  // namespace velmo::shell
