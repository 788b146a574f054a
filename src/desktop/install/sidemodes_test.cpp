// The update and uninstall side modes over an install root of the test's own:
// a setup installs or updates the installed copy and starts it, the start
// task follows the installation, and the uninstaller asks first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "desktop/install/installer.h"
#include "desktop/core/testutil.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.insert(fs::relative(e.path(), root).string());
  return out;
}

bool WaitFor(const std::string& path) {
  for (int i = 0; i < 3000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(path);
}

// A setup and what the side modes said.
class SideModes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.Path() + "/download");
    paths.DefaultDir = root.Path() + "/opt/Velmo";
    paths.MenuDir = root.Path() + "/usr/share/applications";
    paths.DesktopDir = root.Path() + "/home/Desktop";
    paths.Record = root.Path() + "/var/lib/velmo/install.json";
    paths.Autostart = root.Path() + "/home/.config/autostart/velmo.desktop";
    paths.OwnExe = setup;
    Setup("1");
    ui.confirm = [this](const std::string& text, const std::string& caption) {
      said.push_back("ask " + caption + ": " + text);
      return answer;
    };
    ui.message = [this](const std::string& text, const std::string& caption) {
      said.push_back("tell " + caption + ": " + text);
    };
  }
  // The setup: a program that marks its start in the root.
  void Setup(const std::string& release) {
    // Written aside and renamed, so that the mark appears whole.
    std::ofstream(setup) << "#!/bin/sh\n# release " << release << "\necho \"$@\" > '" << root.Path()
                         << "/started.part' && mv '" << root.Path() << "/started.part' '" << root.Path() << "/started'\n";
    fs::permissions(setup, fs::perms::owner_all);
  }
  TempDir root;
  std::string setup = root.Path() + "/download/velmo-setup";
  LinuxInstallPaths paths;
  SideModeUI ui;
  bool answer = true;
  std::vector<std::string> said;
};

TEST_F(SideModes, UpdateInstallsThenUpdatesAndStartsTheInstalledCopy) {
  Installer in(NewLinuxInstallSystem(paths));
  // Nothing installed: the setup installs itself, without a desktop
  // launcher since none was there, and starts the installed copy.
  ASSERT_TRUE(RunUpdate(in, "1.13.1", ui));
  ASSERT_TRUE(WaitFor(root.Path() + "/started"));
  EXPECT_EQ(ReadAll(root.Path() + "/started"), "\n");  // no arguments
  EXPECT_EQ(Tree(root.Path()), (std::set<std::string>{"download/velmo-setup", "started", "opt/Velmo/velmo",
                                                       "usr/share/applications/velmo.desktop",
                                                       "home/.config/autostart/velmo.desktop",
                                                       "var/lib/velmo/install.json"}));
  EXPECT_EQ(in.InstalledVersion(), "1.13.1");
  const std::string autostart = ReadAll(paths.Autostart);
  EXPECT_NE(autostart.find("Exec=\"" + paths.DefaultDir + "/velmo\"\n"), std::string::npos) << autostart;
  EXPECT_NE(autostart.find("X-GNOME-Autostart-enabled=true\n"), std::string::npos) << autostart;

  // Installed: a newer setup goes over it; what an update left is cleared, the
  // user's own change to the start task stays (it is only made when missing).
  fs::remove(root.Path() + "/started");
  std::ofstream(paths.DefaultDir + "/velmo.1x.old") << "old";
  std::ofstream(paths.Autostart) << "[Desktop Entry]\nHidden=true\n";
  Setup("2");
  ASSERT_TRUE(RunUpdate(in, "1.14", ui));
  ASSERT_TRUE(WaitFor(root.Path() + "/started"));
  EXPECT_EQ(ReadAll(paths.DefaultDir + "/velmo"), ReadAll(setup));
  EXPECT_EQ(in.InstalledVersion(), "1.14");
  EXPECT_EQ(Tree(paths.DefaultDir), (std::set<std::string>{"velmo"}));
  EXPECT_EQ(ReadAll(paths.Autostart), "[Desktop Entry]\nHidden=true\n");
  EXPECT_TRUE(said.empty());

  // A new installation makes the start task anew.
  ASSERT_TRUE(in.Install("1.14", false, paths.DefaultDir));
  EXPECT_EQ(ReadAll(paths.Autostart), autostart);
}

TEST_F(SideModes, AFailedUpdateSaysWhyAndStartsNothing) {
  Installer in(NewLinuxInstallSystem(paths));
  ASSERT_TRUE(in.Install("1.13.1", true, paths.DefaultDir));
  const std::string before = ReadAll(paths.DefaultDir + "/velmo");
  // The setup cannot read itself.
  fs::remove(setup);
  auto r = RunUpdate(in, "1.14", ui);
  ASSERT_FALSE(r);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], std::string("tell Обновление Velmo: Обновление не установилось: ") + r.error().Text());
  EXPECT_EQ(ReadAll(paths.DefaultDir + "/velmo"), before);
  EXPECT_EQ(in.InstalledVersion(), "1.13.1");
  EXPECT_FALSE(fs::exists(root.Path() + "/started"));
}

TEST_F(SideModes, UninstallAsksUnlessQuiet) {
  struct Case {
    const char* name;
    bool quiet, answer, removed;
    std::vector<std::string> said;
  } cases[] = {
      {"answered no", false, false, false, {"ask Удаление Velmo: Удалить Velmo с этого компьютера?"}},
      {"answered yes", false, true, true,
       {"ask Удаление Velmo: Удалить Velmo с этого компьютера?",
        "tell Удаление Velmo: Velmo удалён. "
        "Спасибо, что играли с нами!"}},
      {"quiet", true, false, true, {}},
  };
  for (const auto& c : cases) {
    Installer in(NewLinuxInstallSystem(paths));
    ASSERT_TRUE(in.Install("1.13.1", true, paths.DefaultDir)) << c.name;
    const auto installed = Tree(root.Path());
    said.clear();
    answer = c.answer;
    ASSERT_TRUE(RunUninstall(in, c.quiet, ui)) << c.name;
    EXPECT_EQ(said, c.said) << c.name;
    if (c.removed) {
      EXPECT_EQ(Tree(root.Path()), (std::set<std::string>{"download/velmo-setup"})) << c.name;
    } else {
      EXPECT_EQ(Tree(root.Path()), installed) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmo::desktop
