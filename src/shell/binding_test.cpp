/*
 * Covers the bridge from message parsing to dispatch and reply, the generated script as text, and
 * the worker pool. Dispatch runs against a small table in which each operation shows one kind of
 * outcome. The script is only searched for expected fragments and is not executed. The pool tests
 * use atomics as gates between threads, so that they can tell running work from queued work.
 */
#include "shell/binding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "shell/pool.h"

namespace velmo::shell {
namespace {

// Echo returns its arguments, which shows what reached the operation. The others give a rejection
// with its own code, an empty result, an exception and a result that is not JSON.
Binding Table() {
  std::vector<Operation> ops;
  ops.push_back({"Echo", [](std::string_view args) -> std::expected<std::string, std::string> { return std::string(args); }});
  ops.push_back({"Fail", [](std::string_view) -> std::expected<std::string, std::string> {
                   return std::unexpected("offline|Нет связи с сервером");
                 }});
  ops.push_back({"Void", [](std::string_view) -> std::expected<std::string, std::string> { return std::string(); }});
  ops.push_back({"Throw", [](std::string_view) -> std::expected<std::string, std::string> { throw std::runtime_error("boom"); }});
  ops.push_back({"Junk", [](std::string_view) -> std::expected<std::string, std::string> { return std::string("{not json"); }});
  return Binding(std::move(ops));
}

TEST(Binding, Dispatch) {
  Binding b = Table();
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    const char* text;
  } cases[] = {
      {"Echo", "[]", true, "[]"},
      {"Echo", R"(["arena",true,{"a":[1,2]},null])", true, R"(["arena",true,{"a":[1,2]},null])"},
      {"Void", "[]", true, "null"},
      // The operation's own rejection passes unchanged.
      {"Fail", "[1]", false, "offline|Нет связи с сервером"},
      {"Throw", "[]", false, "error|Сбой операции Throw: boom"},
      {"Junk", "[]", false, "error|Операция Junk вернула не JSON"},
      {"Missing", "[]", false, "error|Неизвестная операция \"Missing\""},
      {"echo", "[]", false, "error|Неизвестная операция \"echo\""},
      {"Echo", "{}", false, "error|Неверные аргументы операции Echo"},
      {"Echo", "[1,", false, "error|Неверные аргументы операции Echo"},
      {"Echo", "", false, "error|Неверные аргументы операции Echo"},
  };
  // Both fields are compared, since a rejection has to carry the right text as well as the right
  // flag.
  for (const auto& c : cases) {
    Reply r = b.Call(c.name, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(r.text, c.text) << c.name << " " << c.args;
  }
  // The names are expected in sorted order, with Junk before Throw although it was added last.
  EXPECT_EQ(b.Names(), (std::vector<std::string>{"Echo", "Fail", "Junk", "Throw", "Void"}));
}

TEST(Binding, Messages) {
  auto call = ParseMessage(R"({"op":"call","name":"Start","args":["arena","auto",[]]})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->kind, Message::Kind::Call);
  EXPECT_EQ(call->name, "Start");
  EXPECT_EQ(call->args, R"(["arena","auto",[]])");
  auto noArgs = ParseMessage(R"({"op":"call","name":"Version"})");
  ASSERT_TRUE(noArgs);
  EXPECT_EQ(noArgs->args, "[]");
  EXPECT_EQ(noArgs->id, 0);
  // The id is 2^53 - 1, the largest integer a JavaScript number holds with all its neighbours
  // below exact. It has to survive parsing without rounding.
  auto win = ParseMessage(R"({"op":"window","name":"minimise","id":9007199254740991})");
  ASSERT_TRUE(win);
  EXPECT_EQ(win->kind, Message::Kind::Window);
  EXPECT_EQ(win->id, 9007199254740991);
  // The page's word that a view is on screen: only the views the shell knows.
  for (std::string_view view : kShownViews) {
    auto shown = ParseMessage(Cat(R"({"op":"shown","id":3,"name":")", view, R"("})"));
    ASSERT_TRUE(shown) << view;
    EXPECT_EQ(shown->kind, Message::Kind::Shown);
    EXPECT_EQ(shown->name, view);
  }
  // In a raw string the \n stays as two characters, which the JSON parser turns into a newline.
  // The name is then "overlay" plus a line break, which matches no view.
  for (const char* bad : {R"({"op":"shown","name":"Overlay"})", R"({"op":"shown","name":"overlay\n"})", R"({"op":"shown","name":""})"})
    EXPECT_FALSE(ParseMessage(bad)) << bad;
  // The first three are not JSON objects. The rest lack a name or give a wrong type for the name,
  // arguments or id, or carry an unknown op.
  for (const char* bad : {"", "[]", "\"call\"", R"({"op":"call"})", R"({"op":"call","name":1})",
                          R"({"op":"call","name":"X","args":"[]"})", R"({"op":"eval","name":"X"})",
                          R"({"op":"call","name":"X","id":"7"})", R"({"op":"call","name":"X","id":1.5})"})
    EXPECT_FALSE(ParseMessage(bad)) << bad;

  for (auto [name, fn] : {std::pair{"minimise", WindowFn::Minimise}, {"toggleMaximise", WindowFn::ToggleMaximise},
                          {"isMaximised", WindowFn::IsMaximised}, {"quit", WindowFn::Quit}, {"drag", WindowFn::Drag},
                          {"resize-n", WindowFn::ResizeN}, {"resize-se", WindowFn::ResizeSE}, {"resize-nw", WindowFn::ResizeNW}}) {
    auto r = ParseWindowFn(name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, fn);
  }
  EXPECT_FALSE(ParseWindowFn("close"));

  // An answer by id keeps the result's JSON as text, and a rejection's text.
  EXPECT_EQ(ReplyMessage(7, Reply{true, R"({"a":"\u00e9"})"}), R"({"id":7,"ok":true,"text":"{\"a\":\"\\u00e9\"}"})");
  EXPECT_EQ(ReplyMessage(8, Reply{false, "offline|Нет связи"}), R"({"id":8,"ok":false,"text":"offline|Нет связи"})");
  // A system error text that is not UTF-8 is replaced, not thrown on.
  EXPECT_EQ(ReplyMessage(9, Reply{false, "error|open: \xcf\xf3\xf2\xfc"}),
            "{\"id\":9,\"ok\":false,\"text\":\"error|open: \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}");
  EXPECT_FALSE(ParseWindowFn("resize-x"));
}

TEST(Binding, BridgeNamesEveryOperationAsData) {
  // The third name holds a quote and a closing script tag. The quote has to come out escaped,
  // while the tag may stay as it is inside the string.
  std::vector<std::string> names{"Version", "Mode", "Sett\"ings</script>"};
  std::string js = BridgeScript(names);
  // Names travel as one JSON array, so an odd name cannot become code.
  EXPECT_NE(js.find(R"(["Version","Mode","Sett\"ings</script>"])"), std::string::npos);
  // The handler name is inserted between two pieces of script text, so this also checks that the
  // quotes and brackets meet correctly.
  EXPECT_NE(js.find("window.webkit.messageHandlers[\"velmo\"]"), std::string::npos);
  for (const char* fn : {"minimise", "toggleMaximise", "isMaximised", "quit", "startDrag", "--velmo-drag", "shown: (view)"})
    EXPECT_NE(js.find(fn), std::string::npos) << fn;
}

TEST(WorkerPool, RunsOffTheCallerAndSideBySide) {
  WorkerPool pool(4);
  // The inside counter holds the jobs running now, and most keeps the highest value it has
  // reached.
  std::atomic<int> inside{0}, most{0}, done{0};
  auto caller = std::this_thread::get_id();
  std::atomic<bool> onCaller{false};
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(pool.Submit([&] {
      if (std::this_thread::get_id() == caller) onCaller = true;
      int n = ++inside;
      // Raises most to n without losing a higher value from another thread. A failed exchange
      // reloads m, so if n is 2 and another job has just stored 3, the loop ends and leaves 3.
      for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
      }
      // Wait for all four to be inside at once (bounded at a minute).
      for (int spin = 0; spin < 60'000 && most < 4; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --inside;
      ++done;
    }));
  // Waits for the jobs to finish before closing, so that Close has no queued work left to drop.
  for (int spin = 0; spin < 60'000 && done < 4; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pool.Close(std::chrono::seconds(10));
  EXPECT_EQ(done, 4);
  // A peak of 4 is possible only if all four jobs were inside together. A pool running them one by
  // one would stop at 1.
  EXPECT_EQ(most, 4);
  EXPECT_FALSE(onCaller);
  // A closed pool has to refuse new work by returning false.
  EXPECT_FALSE(pool.Submit([] {}));
}

TEST(WorkerPool, CloseDropsQueuedWork) {
  // With a single worker, the first job holds it until release is set, so the second has to stay
  // in the queue.
  WorkerPool pool(1);
  std::atomic<bool> release{false}, started{false};
  std::atomic<int> ran{0};
  pool.Submit([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++ran;
  });
  pool.Submit([&] { ++ran; });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Close runs on its own thread because it is expected to wait for the running job, which ends
  // only once this thread sets release. The wait on started makes sure that job is already running
  // and is not dropped as queued.
  std::thread closer([&] { pool.Close(std::chrono::seconds(10)); });
  // The pause gives Close time to begin while the worker is still held, before release lets it
  // look for more work.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  closer.join();
  // The running job was allowed to finish and counts once. The queued one must never have run.
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace velmo::shell
