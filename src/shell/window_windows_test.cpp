// The Windows window against the stand-in WebView2Loader.dll built beside
// this program (fakewebview2/fake.h): what it asks of the web view, the
// page's calls and requests, the window functions, the failures.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "base/companion_windows.h"
#include "base/dll_windows.h"
#include "shell/assets.h"
#include "shell/fakewebview2/fake.h"
#include "shell/window_windows.h"

std::span<const velmo::shell::Asset> ShellTestAssets();

namespace velmo::shell {
namespace {

using win::UTF8;
using win::Wide;

constexpr auto kWait = std::chrono::seconds(30);

// The stand-in loader is signed by no one: this program takes it unchecked,
// but for the test of the check itself.
const bool kUnchecked = [] {
  win::SetCompanionCheckForTests([](const std::wstring&) { return Result<void>(Ok()); });
  return true;
}();

std::wstring LoaderPath() { return win::ProgramFolder() + L"WebView2Loader.dll"; }

struct Fake {
  FakeGetFn get;
  FakePostedCountFn postedCount;
  FakePostedFn posted;
  FakeFailFn fail;
  FakeResetFn reset;
  FakeMessageFn message;
  FakeRequestFn request;
  FakeNavigateFn navigate;
  FakeNewWindowFn newWindow;
  FakeProcessFailedFn processFailed;
  FakeWaitNavigatedFn waitNavigated;

  static Fake& Get() {
    static Fake f = [] {
      void* m = win::LibraryAt(LoaderPath());
      Fake x{};
      x.get = win::ExportAs<FakeGetFn>(m, "FakeGet");
      x.postedCount = win::ExportAs<FakePostedCountFn>(m, "FakePostedCount");
      x.posted = win::ExportAs<FakePostedFn>(m, "FakePosted");
      x.fail = win::ExportAs<FakeFailFn>(m, "FakeFail");
      x.reset = win::ExportAs<FakeResetFn>(m, "FakeReset");
      x.message = win::ExportAs<FakeMessageFn>(m, "FakeMessage");
      x.request = win::ExportAs<FakeRequestFn>(m, "FakeRequest");
      x.navigate = win::ExportAs<FakeNavigateFn>(m, "FakeNavigate");
      x.newWindow = win::ExportAs<FakeNewWindowFn>(m, "FakeNewWindow");
      x.processFailed = win::ExportAs<FakeProcessFailedFn>(m, "FakeProcessFailed");
      x.waitNavigated = win::ExportAs<FakeWaitNavigatedFn>(m, "FakeWaitNavigated");
      return x;
    }();
    return f;
  }
  std::string Recorded(const char* what) {
    wchar_t buf[65536];
    return get(what, buf, 65536) < 0 ? "?" : UTF8(buf);
  }
  // Waits for a message to the page that contains part.
  std::string Posted(const std::string& part) {
    auto until = std::chrono::steady_clock::now() + kWait;
    static wchar_t buf[65536];
    while (std::chrono::steady_clock::now() < until) {
      for (int i = postedCount() - 1; i >= 0; --i)
        if (posted(i, buf, 65536) >= 0 && UTF8(buf).find(part) != std::string::npos) return UTF8(buf);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }
};

bool WaitUntil(const std::function<bool()>& f) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// A window run on a thread of its own.
class Running {
 public:
  explicit Running(Options o, std::wstring loader = LoaderPath()) {
    o.title = "Velmo test window";
    o.onStart = [this](Control& c) { started_.set_value(&c); };
    o.onShutdown = [this] { ++shutdowns; };
    auto done = std::make_shared<std::promise<Result<void>>>();
    result_ = done->get_future();
    thread_ = std::thread([this, o = std::move(o), loader, done]() mutable {
      auto r = RunWithLoader(std::move(o), loader);
      // What Run leaves in its thread's queue reaches the caller's next loop.
      MSG m;
      quitLeft = ::PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
      done->set_value(std::move(r));
    });
  }
  ~Running() {
    if (control) control->Quit();
    if (thread_.joinable()) thread_.join();
  }
  // The start hook's Control, or nullptr when Run ended first.
  Control* Started() {
    auto f = started_.get_future();
    while (f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
      if (result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return nullptr;
    control = f.get();
    return control;
  }
  std::optional<velmo::Result<void>> End(std::chrono::seconds wait = kWait) {
    if (result_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    thread_.join();
    control = nullptr;
    return result_.get();
  }
  HWND Window() const { return ::FindWindowW(L"VelmoWindow", L"Velmo test window"); }

  Control* control = nullptr;
  std::atomic<int> shutdowns{0};
  std::atomic<bool> quitLeft{false};

 private:
  std::promise<Control*> started_;
  std::future<velmo::Result<void>> result_;
  std::thread thread_;
};

Options TestOptions() {
  Options o;
  o.dataDir = (std::filesystem::temp_directory_path() / "velmo-window-test/webview").string();
  o.assets = ShellTestAssets();
  o.icons = [](const Request& r) {
    if (r.path == "/icons/arena") return Response{200, "image/png", "PNG", {{"Cache-Control", "public, max-age=31536000, immutable"}}};
    return Response{404, "text/plain", "no picture"};
  };
  o.operations.push_back({"Echo", [](std::string_view a) -> std::expected<std::string, std::string> { return std::string(a); }});
  o.operations.push_back({"Fail", [](std::string_view) -> std::expected<std::string, std::string> {
                            return std::unexpected("offline|Нет связи");
                          }});
  return o;
}

const wchar_t* kPage = L"https://velmo.invalid/index.html";

TEST(WebView2Window, ServesThePageAndAnswersEachCallByItsNumber) {
  Fake& f = Fake::Get();
  ASSERT_TRUE(f.get && f.message && f.request) << "the stand-in loader is not beside the test";
  f.reset();
  Options o = TestOptions();
  std::string dataDir = o.dataDir;
  Running w(std::move(o));
  ASSERT_TRUE(w.Started());
  ASSERT_TRUE(f.waitNavigated());

  std::string want = dataDir;
  for (auto& c : want)
    if (c == '/') c = '\\';
  EXPECT_EQ(f.Recorded("data"), want);
  EXPECT_EQ(f.Recorded("browser"), "");  // the installed runtime
  EXPECT_EQ(f.Recorded("filter"), "https://velmo.invalid/*");
  EXPECT_EQ(f.Recorded("navigate"), UTF8(kPage));
  EXPECT_EQ(f.Recorded("background"), "255,10,11,14");
  std::string script = f.Recorded("script");
  for (const char* name : {"\"Echo\"", "\"Fail\"", "chrome.webview", "velmoWindow"})
    EXPECT_NE(script.find(name), std::string::npos) << name;

  // Calls come with their number and are answered by it, whatever order
  // their answers take; a message from elsewhere is refused.
  ASSERT_TRUE(f.message(kPage, LR"({"op":"call","id":7,"name":"Echo","args":[1,"два"]})"));
  ASSERT_TRUE(f.message(kPage, LR"({"op":"call","id":8,"name":"Fail","args":[]})"));
  ASSERT_TRUE(f.message(L"https://evil.example/", LR"({"op":"call","id":9,"name":"Echo","args":[]})"));
  EXPECT_EQ(f.Posted(R"("id":7)"), R"({"id":7,"ok":true,"text":"[1,\"два\"]"})");
  EXPECT_EQ(f.Posted(R"("id":8)"), R"({"id":8,"ok":false,"text":"offline|Нет связи"})");
  EXPECT_EQ(f.Posted(R"("id":9)"), R"({"id":9,"ok":false,"text":"error|Вызов не со страницы Velmo"})");

  struct Case {
    std::wstring uri;
    int status;
    std::string type;
    std::string body;
  };
  const Asset* index = FindAsset(ShellTestAssets(), "index.html");
  ASSERT_TRUE(index);
  const Case cases[] = {
      {kPage, 200, "text/html", std::string(index->data)},
      {L"https://velmo.invalid/", 200, "text/html", std::string(index->data)},
      {L"https://velmo.invalid/icons/arena?v=2", 200, "image/png", "PNG"},
      {L"https://velmo.invalid/icons/other", 404, "", "no picture"},
      {L"https://velmo.invalid/missing.js", 404, "", "not found"},
      {L"https://other.example/x", 403, "", "forbidden"},
  };
  for (const auto& c : cases) {
    int status = 0, len = 0;
    wchar_t headers[1024];
    static char body[1 << 20];
    ASSERT_TRUE(f.request(c.uri.c_str(), L"GET", &status, headers, 1024, body, sizeof body, &len)) << UTF8(c.uri);
    EXPECT_EQ(status, c.status) << UTF8(c.uri);
    if (!c.type.empty()) {
      EXPECT_NE(UTF8(headers).find("Content-Type: " + c.type), std::string::npos) << UTF8(headers);
    }
    // A picture keeps the cache lifetime its handler gave; the rest are
    // asked again.
    const bool picture = c.uri.find(L"/icons/arena") != std::wstring::npos;
    EXPECT_NE(UTF8(headers).find(picture ? "Cache-Control: public, max-age=31536000, immutable" : "Cache-Control: no-cache"),
              std::string::npos)
        << UTF8(headers);
    EXPECT_EQ(std::string(body, static_cast<size_t>(len)), c.body) << UTF8(c.uri);
  }

  // Navigation stays on the page; new windows are never the web view's.
  struct Nav {
    const wchar_t* uri;
    bool cancelled;
  } navs[] = {{L"https://velmo.invalid/index.html#games", false}, {L"https://example.com/", true},
              {L"https://velmo.invalid.example.com/", true}, {L"file:///C:/windows/win.ini", true}};
  for (const auto& n : navs) {
    bool cancelled = false;
    ASSERT_TRUE(f.navigate(n.uri, false, &cancelled));
    EXPECT_EQ(cancelled, n.cancelled) << UTF8(n.uri);
  }
  bool handled = false;
  ASSERT_TRUE(f.newWindow(L"https://example.com/", false, &handled));
  EXPECT_TRUE(handled);

  // The window functions, and Show from another thread.
  HWND h = w.Window();
  ASSERT_TRUE(h);
  ASSERT_TRUE(f.message(kPage, LR"({"op":"window","id":20,"name":"minimise"})"));
  EXPECT_TRUE(WaitUntil([h] { return ::IsIconic(h) != 0; }));
  std::thread([&w] { w.control->Show(); }).join();
  EXPECT_TRUE(WaitUntil([h] { return !::IsIconic(h); }));
  ASSERT_TRUE(f.message(kPage, LR"({"op":"window","id":21,"name":"toggleMaximise"})"));
  EXPECT_TRUE(WaitUntil([h] { return ::IsZoomed(h) != 0; }));
  ASSERT_TRUE(f.message(kPage, LR"({"op":"window","id":22,"name":"isMaximised"})"));
  EXPECT_EQ(f.Posted(R"("id":22)"), R"({"id":22,"ok":true,"text":"true"})");
  ASSERT_TRUE(f.message(kPage, LR"({"op":"window","id":23,"name":"toggleMaximise"})"));
  EXPECT_TRUE(WaitUntil([h] { return !::IsZoomed(h); }));
  ASSERT_TRUE(f.message(kPage, LR"({"op":"window","id":24,"name":"close"})"));
  EXPECT_NE(f.Posted(R"("id":24)").find(R"("ok":false)"), std::string::npos);

  // The smallest size holds, scaled like the window.
  UINT dpi = ::GetDpiForWindow(h);
  ::SetWindowPos(h, nullptr, 0, 0, 200, 100, SWP_NOZORDER | SWP_NOACTIVATE);
  RECT r{};
  ::GetWindowRect(h, &r);
  EXPECT_GE(r.right - r.left, MulDiv(1024, static_cast<int>(dpi ? dpi : 96), 96));
  EXPECT_GE(r.bottom - r.top, MulDiv(680, static_cast<int>(dpi ? dpi : 96), 96));

  // The page's quit ends the run; the shutdown hook runs once.
  ASSERT_TRUE(f.message(kPage, LR"({"op":"window","id":25,"name":"quit"})"));
  auto res = w.End();
  ASSERT_TRUE(res) << "the window did not close";
  EXPECT_TRUE(*res) << res->error().Text();
  EXPECT_EQ(w.shutdowns, 1);
  EXPECT_FALSE(w.quitLeft);
  EXPECT_EQ(f.Recorded("closed"), "1");
  EXPECT_EQ(f.Recorded("held"), "") << "references the window kept";
}

// The text of the error box the process shows, once it is there; the box
// is then closed with its OK button.
std::string TakeBox() {
  std::string text;
  WaitUntil([&] {
    HWND box = ::FindWindowW(L"#32770", L"Velmo");
    if (!box) return false;
    wchar_t buf[1024] = {};
    ::GetDlgItemTextW(box, 0xFFFF, buf, 1024);
    text = UTF8(buf);
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    return true;
  });
  return text;
}

TEST(WebView2Window, AFailedWebViewProcessEndsTheRunWithThePrompt) {
  Fake& f = Fake::Get();
  ASSERT_TRUE(f.processFailed);
  // The browser process or the page's renderer ends the page; an
  // unresponsive renderer, an inner frame's renderer, the utility, sandbox,
  // GPU and plugin processes and an unknown one do not: the runtime recovers
  // them or the page goes on without them.
  const int kept[] = {2, 3, 4, 5, 6, 7, 8, 9};
  for (int ends : {0, 1}) {
    f.reset();
    Running w(TestOptions());
    ASSERT_TRUE(w.Started());
    ASSERT_TRUE(f.waitNavigated());
    std::int64_t id = 100;
    for (int kind : kept) {
      ASSERT_TRUE(f.processFailed(kind));
      // Two round trips: a prompt for the failure would be up by the second.
      for (int trip = 0; trip < 2; ++trip) {
        std::wstring call = L"{\"op\":\"window\",\"id\":" + std::to_wstring(++id) + L",\"name\":\"isMaximised\"}";
        ASSERT_TRUE(f.message(kPage, call.c_str()));
        ASSERT_FALSE(f.Posted("\"id\":" + std::to_string(id) + ",").empty()) << "kind " << kind;
      }
      HWND prompt = ::FindWindowW(L"#32770", L"Velmo");
      EXPECT_EQ(prompt, nullptr) << "a prompt for process kind " << kind;
      if (prompt) ::PostMessageW(prompt, WM_COMMAND, IDOK, 0);
      ASSERT_TRUE(::IsWindow(w.Window())) << "the window closed for process kind " << kind;
    }

    auto box = std::async(std::launch::async, TakeBox);
    ASSERT_TRUE(f.processFailed(ends));
    EXPECT_EQ(box.get(), "Окно Velmo неожиданно закрылось. Запустите Velmo ещё раз.") << "kind " << ends;
    auto res = w.End();
    ASSERT_TRUE(res) << "the window did not close for kind " << ends;
    ASSERT_FALSE(*res);
    EXPECT_EQ(res->error().Code(), Errc::Closed);
    EXPECT_EQ(res->error().Text(), "Окно Velmo неожиданно закрылось. Запустите Velmo ещё раз.");
    EXPECT_EQ(w.shutdowns, 1);
    EXPECT_EQ(f.Recorded("held"), "") << "references the window kept";
  }
}

TEST(WebView2Window, AnAnswerReachesOnlyTheDocumentThatCalled) {
  Fake& f = Fake::Get();
  f.reset();
  Options o = TestOptions();
  o.workers = 1;  // the answers come back in the order of the calls
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  o.operations.push_back({"Wait", [gate](std::string_view) -> std::expected<std::string, std::string> {
                            gate.wait_for(kWait);
                            return std::string(R"("old")");
                          }});
  Running w(std::move(o));
  ASSERT_TRUE(w.Started());
  ASSERT_TRUE(f.waitNavigated());
  ASSERT_TRUE(f.message(kPage, LR"({"op":"call","id":5,"name":"Wait","args":[]})"));
  // The page is loaded again; its new document numbers its calls afresh.
  bool cancelled = true;
  ASSERT_TRUE(f.navigate(kPage, false, &cancelled));
  ASSERT_FALSE(cancelled);
  ASSERT_TRUE(f.message(kPage, LR"({"op":"call","id":5,"name":"Echo","args":["new"]})"));
  release.set_value();
  ASSERT_FALSE(f.Posted("new").empty());
  std::vector<std::string> fives;
  static wchar_t buf[65536];
  for (int i = 0; i < f.postedCount(); ++i)
    if (f.posted(i, buf, 65536) >= 0 && UTF8(buf).find(R"("id":5,)") != std::string::npos) fives.push_back(UTF8(buf));
  EXPECT_EQ(fives, std::vector<std::string>{R"({"id":5,"ok":true,"text":"[\"new\"]"})"});
}

TEST(WebView2Window, IconRequestsLeftUnansweredAtTheEndCallNothingOffTheWindowsThread) {
  Fake& f = Fake::Get();
  f.reset();
  Options o = TestOptions();
  o.pictureWorkers = 1;  // a second picture waits behind the first
  std::atomic<Control*> control{nullptr};
  std::promise<void> entered;
  auto enteredNow = entered.get_future();
  o.icons = [&](const Request& r) -> Response {
    if (r.storedOnly) return Response{0, "", "", {}};  // neither is on disk: both are fetched
    if (r.path != "/icons/slow") return Response{200, "image/png", "PNG"};
    entered.set_value();
    // Held until the run has ended, so the answer finds the window gone: once
    // the window is destroyed, the picker answers "" until the run ends.
    if (!WaitUntil([&] { return f.Recorded("closed") == "1"; })) return Response{500, "text/plain", "still open"};
    while (control.load()->PickDir("", "")) {
    }
    return Response{200, "image/png", "PNG"};
  };
  Running w(std::move(o));
  control = w.Started();
  ASSERT_TRUE(control.load());
  ASSERT_TRUE(f.waitNavigated());
  auto request = [&f](const wchar_t* uri) {
    return std::async(std::launch::async, [&f, uri] {
      int status = 0, len = 0;
      wchar_t headers[256];
      char body[64];
      return f.request(uri, L"GET", &status, headers, 256, body, sizeof body, &len);
    });
  };
  auto slow = request(L"https://velmo.invalid/icons/slow");
  ASSERT_EQ(enteredNow.wait_for(kWait), std::future_status::ready);
  auto queued = request(L"https://velmo.invalid/icons/arena");
  ASSERT_TRUE(WaitUntil([&] { return f.Recorded("held").find("deferral not completed=2") != std::string::npos; }))
      << f.Recorded("held");
  control.load()->Quit();
  auto res = w.End();
  ASSERT_TRUE(res) << "the window did not close";
  EXPECT_TRUE(*res) << res->error().Text();
  // Neither was answered with a response: both were completed and let go on
  // the window's thread as it closed, and the slow one's fetch, ending after
  // the run, answered no one and called nothing.
  EXPECT_FALSE(queued.get());
  EXPECT_FALSE(slow.get());
  EXPECT_EQ(f.Recorded("held"), "");
}

TEST(WebView2Window, ACreationFailureSaysWhatFailed) {
  Fake& f = Fake::Get();
  ASSERT_TRUE(f.fail);
  struct Case {
    const char* name;
    std::wstring loader;
    HRESULT env, controller;
    std::string text;
    bool prompts = false;  // the program's texts for the runtime's troubles given
  } cases[] = {
      {"no loader", win::ProgramFolder() + L"missing\\WebView2Loader.dll", S_OK, S_OK, "нет файла WebView2Loader.dll рядом с"},
      {"no runtime", LoaderPath(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), S_OK, "создать среду: HRESULT 0x80070002"},
      {"no controller", LoaderPath(), S_OK, E_ACCESSDENIED, "создать окно страницы: HRESULT 0x80070005"},
      // With the program's texts, the runtime's troubles are said in them.
      {"no runtime, said", LoaderPath(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), S_OK, "нет компонента", true},
      {"unsuitable fixed runtime", LoaderPath(), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), S_OK, "не тот компонент", true},
      {"other failures keep their result", LoaderPath(), E_ACCESSDENIED, S_OK, "создать среду: HRESULT 0x80070005", true},
  };
  for (const auto& c : cases) {
    f.reset();
    f.fail(c.env, c.controller);
    Options o = TestOptions();
    if (c.prompts) o.prompts = {"нет компонента", "не тот компонент"};
    Running w(std::move(o), c.loader);
    EXPECT_FALSE(w.Started()) << c.name;
    auto res = w.End();
    ASSERT_TRUE(res) << c.name;
    ASSERT_FALSE(*res) << c.name;
    EXPECT_NE(res->error().Text().find(c.text), std::string::npos) << c.name << ": " << res->error().Text();
    EXPECT_EQ(res->error().Find<MissingFile>() != nullptr, c.env == S_OK && c.controller == S_OK) << c.name;
    EXPECT_EQ(w.shutdowns, 0) << c.name;
    EXPECT_FALSE(w.quitLeft) << c.name << ": a WM_QUIT left for the caller's error box";
    EXPECT_EQ(f.Recorded("held"), "") << c.name << ": references the window kept";
  }
  f.reset();
}

TEST(WebView2Window, ALoaderNoOneSignedIsRefusedByName) {
  ASSERT_TRUE(kUnchecked);
  const std::filesystem::path dir = std::filesystem::path(win::ProgramFolder()) / L"unsigned";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(LoaderPath(), dir / L"WebView2Loader.dll",
                             std::filesystem::copy_options::overwrite_existing);
  win::SetCompanionCheckForTests({});
  Running w(TestOptions(), (dir / L"WebView2Loader.dll").wstring());
  EXPECT_FALSE(w.Started());
  auto res = w.End();
  win::SetCompanionCheckForTests([](const std::wstring&) { return Result<void>(Ok()); });
  ASSERT_TRUE(res);
  ASSERT_FALSE(*res);
  EXPECT_EQ(res->error().Code(), Errc::Permission) << res->error().Text();
  EXPECT_NE(res->error().Text().find("файл WebView2Loader.dll отклонён: у него нет цифровой подписи"), std::string::npos)
      << res->error().Text();
  EXPECT_EQ(res->error().Find<MissingFile>(), nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A window closed while its web view is still coming up runs the shutdown
// hook all the same, and no start hook.
TEST(WebView2Window, AWindowClosedBeforeItsWebViewRunsTheShutdownHook) {
  Fake& f = Fake::Get();
  f.reset();
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMO_FAKE_WEBVIEW2_LATE", L"1"));
  struct Unset {
    ~Unset() { ::SetEnvironmentVariableW(L"VELMO_FAKE_WEBVIEW2_LATE", nullptr); }
  } unset;
  Running w(TestOptions());
  HWND h = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (h = w.Window()) != nullptr; }));
  ::PostMessageW(h, WM_CLOSE, 0, 0);
  auto res = w.End();
  ASSERT_TRUE(res);
  EXPECT_TRUE(*res) << res->error().Text();
  EXPECT_EQ(w.control, nullptr);
  EXPECT_EQ(w.shutdowns, 1);
  f.reset();
}

TEST(WebView2Window, TheLoaderTellsTheRuntimesVersion) {
  EXPECT_EQ(RuntimeVersion(), "120.0.2210.91");  // the stand-in's
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {{"94.0.992.31", "94.0.992.31", 0}, {"94.0.992.30", "94.0.992.31", -1}, {"120.0.0.0", "94.0.992.31", 1}};
  for (const auto& c : cases) {
    auto r = CompareRuntimeVersions(c.a, c.b);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace velmo::shell
