// The program's App as the window binds it: the desktop App's operations
// under their names, and pictures through the "/icons/" handler.
#include "velmo/app.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakeservice/catalogue.h"
#include "fakeservice/fakeservice.h"
#include "testing/netns.h"

namespace velmo::startup {
namespace {

namespace fs = std::filesystem;

// Runs NewApp against a fake service and an empty folder, then follows one picture from the
// service through the handler to the disk.
TEST(NewApp, BindsTheDesktopAppAndItsPictures) {
  auto svc = fakeservice::FakeService::Start();
  ASSERT_TRUE(svc) << svc.error().Text();
  const std::string png = fakeservice::SamplePNG();
  fakeservice::ServePictures(**svc, "cs2", {{"0a1b2c3d", png}});
  fs::path dir = fs::temp_directory_path() / velmo::testing::UniqueName("app");
  fs::remove_all(dir);

  auto host = NewApp(AppOptions{(*svc)->URL(), "9.8.7", Paths{dir.string()}, false, "install"});
  ASSERT_TRUE(host) << host.error().Text();
  AppHost& a = **host;

  std::map<std::string, shell::Operation> ops;
  for (auto& op : a.Operations()) ops.emplace(op.name, op);
  // Checked before the lookups below, since operator[] on the map would add an empty entry for a
  // missing name.
  ASSERT_TRUE(ops.contains("Games") && ops.contains("Running") && ops.contains("MainState"));
  // Operations take their arguments as a JSON array and answer in JSON text, hence the quotes
  // inside the expected string.
  EXPECT_EQ(ops["Version"].call("[]"), "\"9.8.7\"");
  EXPECT_EQ(ops["Mode"].call("[]"), "\"install\"");
  EXPECT_EQ(ops["Account"].call("[]"), "null");  // nobody signed in: no request
  EXPECT_EQ(ops["MainState"].call("[]"), R"({"on":false,"split":false,"whole_games":true,"entries":[]})");

  shell::Handler icons = a.Icons();
  ASSERT_TRUE(icons);
  shell::Response r = icons(shell::Request{"GET", "/icons/cs2", "v=0a1b2c3d"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "image/png");
  // The same bytes the fake service was given, so the picture came through unchanged.
  EXPECT_EQ(r.body, png);
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Cache-Control", "public, max-age=31536000, immutable"}}));  // kept for the web view
  EXPECT_TRUE(fs::exists(dir / "icons" / "cs2-0a1b2c3d"));
  // %2F is an encoded slash: decoded, the name would be ../state.json, outside the icons folder.
  EXPECT_EQ(icons(shell::Request{"GET", "/icons/..%2Fstate.json", "v=0a1b2c3d"}).status, 404);

  a.Shutdown();
  a.Shutdown();  // once
  // The App is destroyed before its folder is removed.
  host->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmo::startup
