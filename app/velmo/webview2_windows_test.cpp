// The WebView2 bootstrapper's run where no runtime is installed (wine has
// none). The stand-in bootstrapper (testbuild/fake_setup_windows.cpp) is
// this test program's own resource, as Microsoft's is Velmo.exe's when the
// build is given it; started, it ends with 0x80070005 when it cannot move
// its own file aside, and 3 when it can. Wine keeps no rights on its files,
// so its place is made here as a plain folder; the rights of the
// administrators' folder are base/access_windows.h's, tested there.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/companion_windows.h"
#include "base/dll_windows.h"
#include "base/log.h"
#include "base/strings.h"
#include "velmo/bootstrapper_windows.h"
#include "velmo/elevate.h"
#include "velmo/runtime.h"
#include "velmo/settings.h"
#include "velmo/texts.h"

namespace velmo::startup {
namespace {

namespace fs = std::filesystem;

// The stand-in is signed by no one: taken unchecked but where the check is
// the test.
void Unchecked() {
  win::SetCompanionCheckForTests([](const std::wstring&) { return Result<void>(Ok()); });
}

struct Run : ::testing::Test {
  fs::path root = fs::temp_directory_path() / ("velmo-bootstrap-" + std::to_string(GetCurrentProcessId()));
  fs::path place = root / "place";
  fs::path beside = root / "beside";
  Logger log;
  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(beside);
    Unchecked();
  }
  void TearDown() override {
    win::SetCompanionCheckForTests({});
    fs::remove_all(root);
  }
  Bootstrapper From(void* module) {
    return {module, beside.wstring(), place.string(), [](const std::string& d) -> Result<void> {
              std::error_code ec;
              fs::create_directories(fs::path(win::Wide(d)), ec);
              if (ec) return Fail(Errc::IO, ec.message());
              return Ok();
            }};
  }
  Result<void> Go(void* module) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
    auto r = RunBootstrapper(*ctx, log, From(module));
    cancel();
    return r;
  }
  // What the run left under its place.
  bool PlaceEmpty() { return fs::is_empty(place); }
};

TEST_F(Run, TheCarriedBootstrapperRunsHeldInAFolderOfItsOwn) {
  auto r = Go(nullptr);  // this program, which carries it
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "установщик Microsoft завершился с кодом 0x80070005");  // it could not be moved
  EXPECT_TRUE(PlaceEmpty());
}

TEST_F(Run, WithoutTheResourceTheFileBesideTheProgramOrTodaysText) {
  void* none = GetModuleHandleW(L"kernel32.dll");  // carries no bootstrapper
  auto missing = Go(none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), Errc::NotFound);
  EXPECT_NE(missing.error().Text().find("нет установщика компонента: положите MicrosoftEdgeWebview2Setup.exe рядом с"),
            std::string::npos)
      << missing.error().Text();

  const fs::path stand = fs::path(win::ProgramFolder()) / "fake_webview2_setup.exe";
  ASSERT_TRUE(fs::exists(stand));
  fs::copy_file(stand, beside / "MicrosoftEdgeWebview2Setup.exe");
  auto ran = Go(none);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Text(), "установщик Microsoft завершился с кодом 0x80070005");
  EXPECT_TRUE(PlaceEmpty());
  EXPECT_TRUE(fs::exists(beside / "MicrosoftEdgeWebview2Setup.exe")) << "the file beside is left as it was";
}

TEST_F(Run, ABootstrapperNoOneSignedIsNotRun) {
  win::SetCompanionCheckForTests({});
  auto r = Go(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), Errc::Permission);
  EXPECT_EQ(r.error().Text(), "файл MicrosoftEdgeWebview2Setup.exe отклонён: у него нет цифровой подписи");
  EXPECT_TRUE(PlaceEmpty());
}

// The program's own place is the administrators' folder, whose rights wine
// does not keep: the bootstrapper is then not run at all, and the box says
// why, with the advice and the support address; the administrator it is
// shown to is not sent to ask one.
TEST(WebView2, TheProgramRunsItOnlyWhereTheAdministratorsAloneWrite) {
  Unchecked();
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, Level::Debug);
  RuntimeSetup setup = ProgramRuntimeSetup(log);
  setup.haveBootstrapper = [] { return true; };  // this test program carries it
  setup.ask = [](const std::string&, const std::string&) { return true; };
  auto r = EnsureRuntimeWith(log, setup);
  win::SetCompanionCheckForTests({});
  ASSERT_FALSE(r);
  const std::string box = RuntimeBox(r.error());
  EXPECT_TRUE(box.starts_with(Cat(kPrepareFailed, "место для установщика: "))) << box;
  EXPECT_TRUE(box.ends_with(Cat(kPrepareAdvice, kSupportAddress, "."))) << box;
  EXPECT_EQ(box.find("администратор"), std::string::npos) << box;
  std::string lines;
  for (const auto& l : sink->Lines()) lines += l;
  EXPECT_NE(lines.find("место для установщика"), std::string::npos) << lines;
}

// What the user is asked and told on the way to a runtime, by role, with
// stand-ins for the runtime, the bootstrapper and the boxes.
TEST(WebView2, TheUserIsAskedAndToldInTheRuntimesWords) {
  const RuntimePrompts say;
  const std::string download = Cat(say.downloadPage, kMinWebView2);
  auto box = [](std::string_view why) { return Cat(kPrepareFailed, why, kPrepareAdvice, kSupportAddress, "."); };
  struct Case {
    const char* name;
    std::string before;  // the runtime's version before ("" none, "ok" usable)
    bool bootstrapper, answer;
    Result<void> ran;
    bool usableAfter;
    std::string asked, page, box;  // box "": Ok; "-": ends silently (Cancelled)
  } cases[] = {
      {"usable", "ok", true, true, Ok(), true, "", "", ""},
      {"missing, installed", "", true, true, Ok(), true, std::string(say.installRequired), "", ""},
      {"old, refused", "90.0.1.1", true, false, Ok(), false, std::string(say.updateRequired), "", "-"},
      {"no bootstrapper", "", false, true, Ok(), false, download, std::string(kWebView2Page), "-"},
      {"no bootstrapper, refused", "", false, false, Ok(), false, download, "", "-"},
      {"failed", "", true, true, Fail(Errc::IO, "установщик Microsoft завершился с кодом 0x3"), false,
       std::string(say.installRequired), "", box("установщик Microsoft завершился с кодом 0x3")},
      {"ran, still missing", "", true, true, Ok(), false, std::string(say.installRequired), "",
       box("после установки компонента его не видно")},
      {"no rights", "", true, true, Fail(Errc::Permission, "установщик Microsoft завершился с кодом 0x80070005"), false,
       std::string(say.installRequired), "", box("установщик Microsoft завершился с кодом 0x80070005")},
  };
  for (const auto& c : cases) {
    bool installed = false;
    std::string asked, caption, page;
    RuntimeSetup s;
    s.version = [&]() -> std::pair<std::string, bool> {
      if (installed) return {"120.0.1.1", c.usableAfter};
      return {c.before == "ok" ? "120.0.1.1" : c.before, c.before == "ok"};
    };
    s.haveBootstrapper = [&] { return c.bootstrapper; };
    s.ask = [&](const std::string& text, const std::string& cap) {
      asked = text;
      caption = cap;
      return c.answer;
    };
    s.install = [&](const Context&) {
      installed = true;
      return c.ran;
    };
    s.openPage = [&](const std::string& url) { page = url; };
    auto r = EnsureRuntimeWith(Logger(), s);
    EXPECT_EQ(asked, c.asked) << c.name;
    if (!c.asked.empty()) {
      EXPECT_EQ(caption, say.missingCaption) << c.name;
    }
    EXPECT_EQ(page, c.page) << c.name;
    EXPECT_EQ(installed, c.bootstrapper && c.answer && c.before != "ok") << c.name;
    if (c.box.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else if (c.box == "-") {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(IsCancelled(r.error())) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(RuntimeBox(r.error()), c.box) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmo::startup
