/*
 * Runs the installer, the update swap and the install operations of the page against a temporary
 * folder, using the real Linux install system, so that files are really written, swapped and
 * removed. The InstallRoot fixture points the menu, desktop, record and default folders below its
 * root, and the tests compare the files left there with the set they expect. One test wraps the
 * system in a forwarding class that notes calls, to check the order of an uninstall. The remaining
 * tests feed tables of paths to the pure helpers that quote launchers, check folders and find
 * parents.
 */
#include "desktop/install/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <set>
#include <thread>

#include "base/strings.h"

#include "desktop/install/install.h"
#include "desktop/install/ops.h"
#include "desktop/core/operations.h"
#include "desktop/core/testutil.h"
#include "desktop/install/update.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Gives an empty string for a file that can't be opened, so a missing file shows up as a failed
// comparison and not as an error of its own.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lists what is not a folder, as paths relative to root. Empty folders leave no trace in the
// result, so a test that cares whether a folder is gone must check that separately.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.insert(fs::relative(e.path(), root).string());
  return out;
}

// The order of the fields matters: own is built from root.Path() and so must come after root.
// Autostart and RunMark are not set here; with an empty path EnsureStartTask and ClearRunMark
// return without touching a file, and the expected trees name neither.
class InstallRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.Path() + "/download");
    // Plain text is enough for tests that compare bytes and never run the installed copy. The one
    // that does start it writes a shell script over this first.
    std::ofstream(own) << "program 1.13.1";
    paths.DefaultDir = root.Path() + "/opt/Velmo";
    paths.MenuDir = root.Path() + "/usr/share/applications";
    paths.DesktopDir = root.Path() + "/home/Desktop";
    paths.Record = root.Path() + "/var/lib/velmo/install.json";
    // With OwnExe set, the system reads this file as its own program; left empty, it would read
    // /proc/self/exe and install the test binary.
    paths.OwnExe = own;
  }
  TempDir root;
  std::string own = root.Path() + "/download/velmo-setup";
  LinuxInstallPaths paths;
};

TEST_F(InstallRoot, InstallAndUninstallTouchOnlyTheirOwnFiles) {
  Installer in(NewLinuxInstallSystem(paths));
  // No record exists yet, so the folder is the default and the version is empty.
  EXPECT_EQ(in.InstallDir(), paths.DefaultDir);
  EXPECT_EQ(in.InstalledVersion(), "");
  ASSERT_TRUE(in.Install("1.13.1", true, paths.DefaultDir));
  EXPECT_EQ(Tree(root.Path()), (std::set<std::string>{"download/velmo-setup", "opt/Velmo/velmo",
                                                       "usr/share/applications/velmo.desktop",
                                                       "home/Desktop/velmo.desktop", "var/lib/velmo/install.json"}));
  EXPECT_EQ(ReadAll(paths.DefaultDir + "/velmo"), "program 1.13.1");
  struct stat st{};
  ASSERT_EQ(::stat((paths.DefaultDir + "/velmo").c_str(), &st), 0);
  // The source file was written through a stream and has no execute bits, so this mode must come
  // from the install and not from a copy of the source's mode.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(in.InstalledVersion(), "1.13.1");
  EXPECT_NE(ReadAll(paths.MenuDir + "/velmo.desktop").find("Exec=\"" + paths.DefaultDir + "/velmo\""),
            std::string::npos);

  ASSERT_TRUE(in.Uninstall());
  EXPECT_EQ(Tree(root.Path()), (std::set<std::string>{"download/velmo-setup"}));
  // Tree can't show an empty folder that stayed behind, hence the separate check.
  EXPECT_FALSE(fs::exists(paths.DefaultDir));
}

// The Linux system with the steps of an uninstall noted in their order.
class NotingSystem final : public InstallSystem {
 public:
  // Keeps a reference to steps, so the caller's vector must outlive the system and the Installer
  // that holds it.
  NotingSystem(std::shared_ptr<InstallSystem> b, std::vector<std::string>& steps) : b_(std::move(b)), steps_(steps) {}
  std::string DefaultDir() override { return b_->DefaultDir(); }
  std::string ExeName() override { return b_->ExeName(); }
  Result<std::string> OwnExe() override { return b_->OwnExe(); }
  Result<std::string> ReadOwnExe() override { return b_->ReadOwnExe(); }
  void ReleaseOwnExe() override { b_->ReleaseOwnExe(); }
  Result<std::string> Read(const std::string& p) override { return b_->Read(p); }
  bool Exists(const std::string& p) override { return b_->Exists(p); }
  Result<void> MakeDirs(const std::string& d) override { return b_->MakeDirs(d); }
  std::vector<std::string> List(const std::string& d) override { return b_->List(d); }
  Result<void> RemoveEmptyDir(const std::string& d) override { return b_->RemoveEmptyDir(d); }
  SwapFiles& Files() override { return b_->Files(); }
  Result<std::vector<std::string>> WriteLaunchers(const std::string& e, const std::string& d, bool desk) override {
    return b_->WriteLaunchers(e, d, desk);
  }
  std::optional<InstallRecord> ReadRecord() override { return b_->ReadRecord(); }
  Result<void> WriteRecord(const InstallRecord& r) override { return b_->WriteRecord(r); }
  Result<void> RemoveRecord() override {
    // Noted before the call is passed on, so the list gives the order in which steps begin,
    // whether or not they succeed.
    steps_.push_back("remove record");
    return b_->RemoveRecord();
  }
  void StopOtherCopies(const std::string& exe) override {
    // Notes the file name alone, since the folder differs from run to run:
    // "/tmp/x/opt/Velmo/velmo.new" becomes "stop velmo.new".
    steps_.push_back("stop " + exe.substr(exe.rfind('/') + 1));
    b_->StopOtherCopies(exe);
  }
  Result<void> Start(const std::vector<std::string>& a) override { return b_->Start(a); }
  void ClearRunMark() override { b_->ClearRunMark(); }
  Result<void> EnsureStartTask(const std::string& e, const std::string& d, bool f) override {
    return b_->EnsureStartTask(e, d, f);
  }
  void RemoveStartTasks() override { b_->RemoveStartTasks(); }
  bool HasDesktopLauncher() override { return b_->HasDesktopLauncher(); }
  Result<void> RemoveSetup(const std::string& p) override { return b_->RemoveSetup(p); }
  Result<std::string> InstallFolder(std::string_view t) override { return b_->InstallFolder(t); }
  // Noted and not passed on to the wrapped system, unlike the other calls.
  void UndoSessionPolicies() override { steps_.push_back("undo policies"); }

 private:
  std::shared_ptr<InstallSystem> b_;
  std::vector<std::string>& steps_;
};

TEST_F(InstallRoot, TheUninstallUndoesTheSessionsPoliciesOnceTheCopiesHaveEnded) {
  std::vector<std::string> steps;
  Installer in(std::make_shared<NotingSystem>(NewLinuxInstallSystem(paths), steps));
  ASSERT_TRUE(in.Install("1.13.1", false, paths.DefaultDir));
  // Drops what the install noted, so that the comparison below sees the uninstall alone.
  steps.clear();
  ASSERT_TRUE(in.Uninstall());
  // Both the installed program and the one staged beside it are stopped before the policies are
  // undone; the record goes after that.
  EXPECT_EQ(steps, (std::vector<std::string>{"stop velmo", "stop velmo.new", "undo policies", "remove record"}));
}

TEST_F(InstallRoot, AUsersFolderKeepsTheUsersFiles) {
  const std::string dir = root.Path() + "/games/Velmo";
  fs::create_directories(dir);
  // MakeDirs may clear entries out of a folder it takes over, but it goes by owner: this file
  // belongs to the user running the test and stays.
  std::ofstream(dir + "/notes.txt") << "mine";
  Installer in(NewLinuxInstallSystem(paths));
  ASSERT_TRUE(in.Install("1.13.1", false, dir));
  EXPECT_EQ(in.InstallDir(), dir);
  // What an update left behind is cleared at the next start.
  std::ofstream(dir + "/velmo.1x2y.old") << "old";
  std::ofstream(dir + "/velmo.new") << "new";
  std::ofstream(dir + "/other.old") << "mine too";
  // A leftover needs the program's name in front as well as the ending: velmo.1x2y.old and
  // velmo.new go, while other.old is the user's and stays.
  in.FinishUpdate();
  EXPECT_EQ(Tree(dir), (std::set<std::string>{"notes.txt", "velmo", "other.old"}));
  ASSERT_TRUE(in.Uninstall());
  // The folder itself stays too, because rmdir refuses one that still has entries.
  EXPECT_EQ(Tree(dir), (std::set<std::string>{"notes.txt", "other.old"}));
  EXPECT_FALSE(fs::exists(paths.MenuDir + "/velmo.desktop"));
  EXPECT_FALSE(fs::exists(paths.Record));
}

TEST_F(InstallRoot, MovingTheInstallationClearsTheOldFolder) {
  Installer in(NewLinuxInstallSystem(paths));
  ASSERT_TRUE(in.Install("1.13.1", true, paths.DefaultDir));
  const std::string other = root.Path() + "/srv/Velmo";
  ASSERT_TRUE(in.Install("1.13.1", false, other));
  // The second install asks for no desktop launcher, so the one from the first must vanish along
  // with the old program, while the menu launcher remains.
  EXPECT_EQ(Tree(root.Path()), (std::set<std::string>{"download/velmo-setup", "srv/Velmo/velmo",
                                                       "usr/share/applications/velmo.desktop",
                                                       "var/lib/velmo/install.json"}));
  // A record naming a folder without the executable falls back to the default.
  fs::remove(other + "/velmo");
  EXPECT_EQ(in.InstallDir(), paths.DefaultDir);
  // The record still lies on disk with its version, yet without the program it names it doesn't
  // count as an installation.
  EXPECT_EQ(in.InstalledVersion(), "");
}

TEST_F(InstallRoot, AnUpdateSwapsTheInstalledCopyAndRecordsItsVersion) {
  auto in = std::make_shared<Installer>(NewLinuxInstallSystem(paths));
  ASSERT_TRUE(in->Install("1.13.1", false, paths.DefaultDir));
  auto plat = NewLinuxUpdatePlatform(in);
  EXPECT_FALSE(plat->RunningInstalled());  // the test program is not the installed copy
  ASSERT_TRUE(plat->SwapUpdate("program 1.14", "1.14"));
  EXPECT_EQ(ReadAll(paths.DefaultDir + "/velmo"), "program 1.14");
  EXPECT_EQ(in->InstalledVersion(), "1.14");
  // A version with path parts in it makes the swap fail.
  EXPECT_FALSE(plat->SwapUpdate("x", "../1.15"));
  in->FinishUpdate();
  EXPECT_EQ(Tree(paths.DefaultDir), (std::set<std::string>{"velmo"}));
}

// The program an update left staged beside the installed one takes its
// path and hands over to the copy there; when it cannot, the installed
// copy is started all the same.
TEST_F(InstallRoot, AStagedProgramTakesThePathAndStartsTheInstalledCopy) {
  const std::string marker = root.Path() + "/started";
  // The script writes to a .part file and then renames it, so the marker appears with its whole
  // line and the waiting test can't read half of it. "$@" puts the arguments the program was
  // started with into that line.
  auto script = [&](const char* name) { return Cat("#!/bin/sh\necho ", name, " \"$@\" > ", marker, ".part && mv ", marker, ".part ", marker, "\n"); };
  // Waits at most 600 times 50 ms, which is 30 s; after that the marker reads as empty and the
  // comparison fails instead of hanging. Removing the marker readies it for the next start.
  auto started = [&] {
    for (int i = 0; i < 600 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string s = ReadAll(marker);
    fs::remove(marker);
    return s;
  };
  std::ofstream(own, std::ios::trunc) << script("old");
  Installer in(NewLinuxInstallSystem(paths));
  ASSERT_TRUE(in.Install("1.13.1", false, paths.DefaultDir));
  const std::string exe = paths.DefaultDir + "/velmo";
  LinuxInstallPaths asStaged = paths;
  // Makes a second installer over the same folders believe it runs from velmo.new. That file
  // doesn't exist yet, which is what the first attempt below needs.
  asStaged.OwnExe = exe + ".new";
  Installer staged(NewLinuxInstallSystem(asStaged));
  EXPECT_TRUE(staged.RunningStaged());
  EXPECT_FALSE(in.RunningStaged());
  EXPECT_FALSE(staged.RunningInstalled());

  // Nothing staged after all: the old copy is started, the failure shown.
  std::vector<std::string> shown;
  SideModeUI ui{.message = [&](const std::string& text, const std::string& caption) { shown.push_back(caption + ": " + text); }};
  auto missing = RunStagedUpdate(staged, "1.14", "4242", ui);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), Errc::NotFound);
  // The failed attempt still starts the installed copy, and hands it the "4242" as --wait.
  EXPECT_EQ(started(), "old --wait 4242\n");
  EXPECT_EQ(in.InstalledVersion(), "1.13.1");
  ASSERT_EQ(shown.size(), 1u);
  // rfind with position 0 tests for a prefix, so the details after the fixed text are free to
  // vary.
  EXPECT_EQ(shown[0].rfind(Cat(kUpdateCaption, ": ", kUpdateFailed), 0), 0u) << shown[0];
  shown.clear();

  { std::ofstream(exe + ".new") << script("new"); }
  ::chmod((exe + ".new").c_str(), 0755);
  auto done = RunStagedUpdate(staged, "1.14", "4242", ui);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(started(), "new --wait 4242\n");
  EXPECT_EQ(ReadAll(exe), script("new"));
  EXPECT_EQ(in.InstalledVersion(), "1.14");
  // Neither the staged file nor a set-aside old program may remain after the swap.
  EXPECT_EQ(Tree(paths.DefaultDir), (std::set<std::string>{"velmo"}));
}

// Two layers of escaping add up here. Inside the quotes, a double quote, backtick, dollar sign or
// backslash gets a backslash in front; then the entry's string format doubles each backslash. So
// one $ comes out with two backslashes before it, and one backslash in a path comes out as four.
TEST(Installer, LauncherQuotingOfHostileNames) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/opt/Velmo/velmo", "\"/opt/Velmo/velmo\""},
      {"/opt/a b/velmo", "\"/opt/a b/velmo\""},
      {"/opt/$(rm -rf ~)/velmo", "\"/opt/\\\\$(rm -rf ~)/velmo\""},
      {"/opt/`id`/velmo", "\"/opt/\\\\`id\\\\`/velmo\""},
      {"/opt/a\"b/velmo", "\"/opt/a\\\\\"b/velmo\""},
      {"/opt/a\\b/velmo", "\"/opt/a\\\\\\\\b/velmo\""},
      {"/opt/it's/velmo", "\"/opt/it's/velmo\""},
  };
  for (const auto& c : cases) {
    auto r = DesktopExec(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(*r, c.want) << c.path;
  }
  // A line break would end the Exec line and let the rest of the path stand as a key or group of
  // its own, so it is refused in the program's path and in the folder alike.
  EXPECT_FALSE(DesktopExec("/opt/a\nExec=/bin/evil"));
  EXPECT_FALSE(DesktopEntry("/opt/Velmo/velmo", "/opt/a\n[Desktop Entry]"));
}

}  // namespace
}  // namespace velmo::desktop

namespace velmo::desktop {
namespace {

// The result ends in a Velmo folder, added unless the last part already has that name in whatever
// case. Outer spaces and a closing slash are dropped, and ".." is refused as a whole part but
// allowed within a name, as in a..b. The length limit applies to the finished path: 1 + 173 + 6
// for "/Velmo" makes 180 bytes and passes, one more fails.
TEST(Installer, LinuxInstallPath) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"/opt/", "/opt/Velmo", ""},
      {" /srv/games/VELMO/ ", "/srv/games/VELMO", ""},
      {"/", "/Velmo", ""},
      {"games", "", kNotADiskFolder},
      {"", "", kNotADiskFolder},
      {"/opt/../etc", "", kNotADiskFolder},
      {"/opt/a..b", "/opt/a..b/Velmo", ""},
      {"/" + std::string(173, 'a'), "/" + std::string(173, 'a') + "/Velmo", ""},  // 180 bytes
      {"/" + std::string(174, 'a'), "", kPathTooLong},
  };
  for (const auto& c : cases) {
    auto r = LinuxInstallPath(c.in);
    // An empty err marks a case that must succeed.
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

// With '/' as separator a backslash is an ordinary character of a name, while with '\\' a forward
// slash separates as well. A root keeps its separator ("/" and "C:\"), and a bare name has an
// empty parent.
TEST(Installer, ParentPathBySeparator) {
  struct Case {
    std::string path;
    char sep;
    std::string want;
  } cases[] = {
      {"/opt/Velmo", '/', "/opt"},     {"/Velmo", '/', "/"},        {"Velmo", '/', ""},
      {"/opt/a\\b", '/', "/opt"},      {"C:\\Games\\Velmo", '\\', "C:\\Games"},
      {"C:\\Velmo", '\\', "C:\\"},     {"C:/Games/Velmo", '\\', "C:/Games"}, {"Velmo", '\\', ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParentPath(c.path, c.sep), c.want) << c.path;
}

TEST_F(InstallRoot, PageOperations) {
  auto sys = std::make_shared<testutil::FakeSystem>();
  auto svc = std::move(*fakeservice::FakeService::Start());
  auto o = testutil::TestOptions(root.Path() + "/user", svc->URL(), sys);
  auto in = std::make_shared<Installer>(NewLinuxInstallSystem(paths));
  auto made = App::New(o);
  ASSERT_TRUE(made) << made.error().Text();
  auto& app = **made;
  std::atomic<int> quits{0};
  app.quit = [&] { quits++; };
  OperationTable table;
  AddInstallOperations(table, app, {in, std::chrono::milliseconds(1)});
  std::map<std::string, OperationFn> ops;
  for (const char* n : {"InstallInfo", "ChooseInstallDir", "Install", "LaunchInstalled"}) {
    ASSERT_TRUE(table.Find(n)) << n;
    ops[n] = *table.Find(n);
  }

  // The version here is that of the running app; installed_version appears in the answer once a
  // copy is installed.
  EXPECT_EQ(ops["InstallInfo"]("[]"),
            R"({"dir":")" + paths.DefaultDir + R"(","version":"1.13.1","installed":false})");
  // app.pickDir isn't set yet, so there is no dialog to ask. Errors reach the page as "install|"
  // followed by the text.
  EXPECT_EQ(ops["ChooseInstallDir"]("[\"\"]"), std::unexpected(std::string("install|Выбор папки недоступен")));
  std::string asked;
  app.pickDir = [&](const std::string& title, const std::string& start) -> Result<std::string> {
    asked = title + " @ " + start;
    return root.Path() + "/srv/";
  };
  // The picked "/srv/" goes through the same path rules and comes back with Velmo added.
  EXPECT_EQ(ops["ChooseInstallDir"]("[\"/nowhere/Velmo\"]"), "\"" + root.Path() + "/srv/Velmo\"");
  // The dialog starts at the parent of the default folder, not at the /nowhere the page sent.
  EXPECT_EQ(asked, "Куда установить Velmo @ " + root.Path() + "/opt");
  app.pickDir = [&](const std::string&, const std::string&) -> Result<std::string> { return std::string("rel"); };
  EXPECT_EQ(ops["ChooseInstallDir"]("[]"), std::unexpected(std::string("install|") + kNotADiskFolder));

  // An empty folder means the default one; the first argument asks for the desktop launcher.
  EXPECT_EQ(ops["Install"]("[true, \"\"]"), "null");
  EXPECT_TRUE(fs::exists(paths.DesktopDir + "/velmo.desktop"));
  EXPECT_EQ(ops["InstallInfo"]("[]"), R"({"dir":")" + paths.DefaultDir +
                                          R"(","version":"1.13.1","installed":true,"installed_version":"1.13.1"})");
  EXPECT_EQ(ops["Install"]("[false, \"../x\"]"), std::unexpected(std::string("install|") + kNotADiskFolder));
  // The installed "program" here is a text file: starting it fails.
  auto launched = ops["LaunchInstalled"]("[]");
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().rfind("install|Не удалось запустить Velmo: ", 0), 0u) << launched.error();
  // The app must stay open when the installed copy didn't start.
  EXPECT_EQ(quits, 0);
  // Shut down while quits still exists: it is declared after the app and so destroyed before it,
  // and app.quit refers to it.
  app.Shutdown();
}

}  // namespace
}  // namespace velmo::desktop
