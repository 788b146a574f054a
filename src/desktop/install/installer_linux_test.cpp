// The Linux installer on the real file system: install folders with names
// that other programs read as syntax, the launchers as the desktop's own
// library reads and starts them, and an install folder someone else made.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "desktop/install/installer.h"
#include "desktop/core/testprog_linux.h"
#include "desktop/core/texts.h"
#include "desktop/core/testutil.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LinuxInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.Path() + "/download");
    // The "program": notes that it ran and where.
    std::ofstream(own) << "#!/bin/sh\npwd > '" << mark << "'\n";
    fs::permissions(own, fs::perms::owner_all);
    paths.MenuDir = root.Path() + "/menu";
    paths.DesktopDir = root.Path() + "/desk";
    paths.Record = root.Path() + "/record/install.json";
    paths.Autostart = root.Path() + "/autostart/velmo.desktop";
    paths.OwnExe = own;
  }
  TempDir root;
  std::string own = root.Path() + "/download/velmo-setup";
  std::string mark = root.Path() + "/started";
  LinuxInstallPaths paths;
};

TEST_F(LinuxInstall, HostileFolderNamesInstallInPlaceAndTheirLaunchersStart) {
  const bool validator = ::access("/usr/bin/desktop-file-validate", X_OK) == 0;
  for (std::string name : {"back\\slash", "a=b", "100%", "%f %u", "say \"hi\"", "it's", "$HOME `id`", "with  spaces",
                           "Игры"}) {
    SCOPED_TRACE(name);
    fs::remove_all(paths.MenuDir);
    fs::remove(mark);
    auto dir = LinuxInstallPath(root.Path() + "/" + name);
    ASSERT_TRUE(dir) << dir.error().Text();
    ASSERT_EQ(*dir, root.Path() + "/" + name + "/Velmo");
    Installer in(NewLinuxInstallSystem(paths));
    auto r = in.Install("1.13.1", false, *dir);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(ReadAll(*dir + "/velmo"), ReadAll(own));
    EXPECT_EQ(in.InstalledExe(), *dir + "/velmo");
    EXPECT_EQ(std::distance(fs::directory_iterator(paths.MenuDir), fs::directory_iterator()), 1);

    for (const std::string& entry : {paths.MenuDir + "/velmo.desktop", paths.Autostart}) {
      if (validator) {
        const std::string cmd = "/usr/bin/desktop-file-validate '" + entry + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadAll(entry);
      }
      // The desktop's library accepts the entry and starts the program in
      // its folder.
      GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
      ASSERT_NE(info, nullptr) << ReadAll(entry);
      fs::remove(mark);
      GError* err = nullptr;
      EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err)) << (err ? err->message : "");
      if (err) g_error_free(err);
      g_object_unref(info);
      for (int i = 0; i < 200 && ReadAll(mark).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(ReadAll(mark), *dir + "\n") << ReadAll(entry);
    }
    ASSERT_TRUE(in.Uninstall());
    EXPECT_FALSE(fs::exists(*dir));
  }
}

TEST_F(LinuxInstall, AFolderSomeoneElseMadeBecomesOursAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  const std::string dir = root.Path() + "/opt/Velmo";
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  Installer in(NewLinuxInstallSystem(paths));
  ASSERT_TRUE(in.Install("1.13.1", false, dir));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir + "/velmo").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // A link in the folder's place is refused, not followed.
  const std::string elsewhere = root.Path() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(root.Path() + "/srv");
  fs::create_directory_symlink(elsewhere, root.Path() + "/srv/Velmo");
  EXPECT_FALSE(in.Install("1.13.1", false, root.Path() + "/srv/Velmo"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A folder above the install folder that another user could change, or a
// link on the way, is refused before anything is made; what another user
// left in a folder that is taken over goes.
TEST_F(LinuxInstall, FoldersAboveAreOursAndWhatOthersLeftGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  fs::create_directories(root.Path() + "/real");
  fs::create_directory_symlink(root.Path() + "/real", root.Path() + "/link");
  struct Case {
    const char* name;
    std::string parent;  // made with this owner and mode below root
    uid_t owner;
    mode_t mode;
    std::string dir;
    std::string err;
  } cases[] = {
      {"a parent another owns", "/users", 65534, 0755, "/users/Velmo", texts::kUnsafeAncestor},
      {"a parent anyone writes", "/shared", 0, 0777, "/shared/Velmo", texts::kUnsafeAncestor},
      {"a sticky parent anyone writes", "/sticky", 0, 01777, "/sticky/Velmo", ""},
      {"a link higher up", "", 0, 0, "/link/games/Velmo", texts::kLinkInPath},
  };
  Installer in(NewLinuxInstallSystem(paths));
  for (const auto& c : cases) {
    if (!c.parent.empty()) {
      fs::create_directories(root.Path() + c.parent);
      ASSERT_EQ(::chown((root.Path() + c.parent).c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(::chmod((root.Path() + c.parent).c_str(), c.mode), 0);
    }
    auto r = in.Install("1.13.1", false, root.Path() + c.dir);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text().rfind(c.err, 0), 0u) << c.name << ": " << r.error().Text();
    EXPECT_FALSE(fs::exists(root.Path() + c.dir)) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(root.Path() + "/real"));

  const std::string dir = root.Path() + "/opt/Velmo";
  fs::create_directories(dir + "/plugins");
  std::ofstream(dir + "/libevil.so") << "evil";
  for (const char* p : {"", "/libevil.so", "/plugins"}) ASSERT_EQ(::chown((dir + p).c_str(), 65534, 65534), 0);
  ASSERT_TRUE(in.Install("1.13.1", false, dir));
  EXPECT_FALSE(fs::exists(dir + "/libevil.so"));
  EXPECT_FALSE(fs::exists(dir + "/plugins"));
  EXPECT_TRUE(fs::exists(dir + "/velmo"));

  // A folder already ours that anyone could write in: what others put there
  // goes too, a tree of theirs as a whole; our own files stay.
  const std::string open = root.Path() + "/srv/Velmo";
  fs::create_directories(open + "/plugins/deep");
  std::ofstream(open + "/plugins/deep/libevil.so") << "evil";
  std::ofstream(open + "/notes") << "ours";
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  for (const char* p : {"/plugins", "/plugins/deep", "/plugins/deep/libevil.so"})
    ASSERT_EQ(::chown((open + p).c_str(), 65534, 65534), 0);
  ASSERT_TRUE(in.Install("1.13.1", false, open));
  EXPECT_FALSE(fs::exists(open + "/plugins"));
  EXPECT_TRUE(fs::exists(open + "/notes"));
  EXPECT_TRUE(fs::exists(open + "/velmo"));
}

TEST_F(LinuxInstall, ARunningCopyThatIgnoresTheRequestToEndIsEndedAnyway) {
  const std::string dir = root.Path() + "/opt/Velmo";
  fs::create_directories(dir);
  const std::string exe = dir + "/velmo";
  fs::copy_file("/bin/sleep", exe);
  const std::string script = "trap '' TERM; exec '" + exe + "' 100";
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, nullptr), 0);
  for (int i = 0; i < 500 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe") != exe; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), exe);

  Installer in(NewLinuxInstallSystem(paths));
  ASSERT_TRUE(in.Install("1.13.1", false, dir));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), pid) << "the old copy still runs";
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_EQ(ReadAll(exe), ReadAll(own));
}

// The setup installs the file it runs from, not what lies at its name: a
// copy of this test program, run as the setup, has its file taken away and
// another planted at the name and at the name the system gives a deleted
// file, and installs itself all the same.
constexpr const char* kSetupDir = "VELMO_TEST_SETUP_DIR";

TEST(LinuxInstallSelf, DISABLED_Setup) {
  const char* d = std::getenv(kSetupDir);
  ASSERT_NE(d, nullptr);
  const std::string dir = d;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  ASSERT_EQ(::unlink(self.c_str()), 0);
  for (const std::string& name : {self, self + " (deleted)"}) std::ofstream(name) << "#!/bin/sh\necho SUBSTITUTED\n";
  LinuxInstallPaths p;
  p.MenuDir = dir + "/menu";
  p.Record = dir + "/record/install.json";
  Installer in(NewLinuxInstallSystem(p));
  auto r = in.Install("1.13.1", false, dir + "/opt/Velmo");
  ASSERT_TRUE(r) << r.error().Text();
}

TEST(LinuxInstallSelf, TheSetupInstallsTheFileItRunsFrom) {
  TempDir dir;
  const std::string setup = dir.Path() + "/velmo-setup";
  fs::copy_file(fs::read_symlink("/proc/self/exe"), setup);
  std::vector<std::string> argv{"/usr/bin/env", Cat(kSetupDir, "=", dir.Path()), setup,
                                "--gtest_also_run_disabled_tests", "--gtest_filter=LinuxInstallSelf.DISABLED_Setup"};
  auto p = velmo::testing::Process::Start(argv);
  ASSERT_TRUE(p) << p.error().Text();
  auto status = (*p)->Wait(std::chrono::seconds(120));
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 0) << (*p)->Output();
  const std::string installed = ReadAll(dir.Path() + "/opt/Velmo/velmo");
  EXPECT_EQ(installed.substr(0, 4), "\x7f" "ELF") << installed.substr(0, 40);
  EXPECT_EQ(installed.size(), fs::file_size(fs::read_symlink("/proc/self/exe")));
}

}  // namespace
}  // namespace velmo::desktop
