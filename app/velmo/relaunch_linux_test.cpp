// The elevated relaunch end to end: a user without rights starts the test
// build from a folder whose name holds "=", "%" and a blank; a stand-in
// pkexec (set-user-ID root, first on PATH) answers the prompt. The copy that
// asked ends at once with the prompt's answer as its exit code; the elevated
// copy runs as root in pkexec's environment (HOME=/root) and still keeps its
// per-user folder in the asking user's home, owned by that user.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/strings.h"
#include "testing/netns.h"
#include "testing/wait.h"
#include "testing/xvfb.h"

namespace velmo::startup {
namespace {

namespace fs = std::filesystem;
using velmo::testing::Process;
using velmo::testing::WaitFor;

const std::string kTestBuild = VELMO_BUILD "/app/velmo/testbuild/velmo_testbuild";
const std::string kFakePkexec = VELMO_BUILD "/app/velmo/testbuild/velmo_fake_pkexec";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every name below dir with its owner and mode.
std::map<std::string, std::pair<long, unsigned>> Snapshot(const fs::path& dir) {
  std::map<std::string, std::pair<long, unsigned>> out;
  auto add = [&](const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0) out[p.string()] = {static_cast<long>(st.st_uid), st.st_mode & 07777};
  };
  add(dir);
  for (const auto& e : fs::recursive_directory_iterator(dir)) add(e.path());
  return out;
}

class Relaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a user and a set-user-ID stand-in";
    if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
      GTEST_SKIP() << "no useradd or setpriv";
    ASSERT_EQ(::access(kTestBuild.c_str(), X_OK), 0) << "build velmo_testbuild first";
    ASSERT_EQ(::access(kFakePkexec.c_str(), X_OK), 0) << "build velmo_fake_pkexec first";
    root = fs::temp_directory_path() / velmo::testing::UniqueName("rel");
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "a=b %u c");
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    user = "vt" + std::to_string(::getpid());
    const std::string add = "/usr/sbin/useradd --system --no-create-home --user-group --shell /usr/sbin/nologin "
                            "--home-dir '" + (root / "home").string() + "' " + user + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(add.c_str()), 0);
    made = true;
    passwd* pw = ::getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    uid = pw->pw_uid, gid = pw->pw_gid;
    fs::create_directories(root / "home");
    ASSERT_EQ(::chown((root / "home").c_str(), uid, gid), 0);

    fs::copy_file(kFakePkexec, root / "bin/pkexec");
    ASSERT_EQ(::chmod((root / "bin/pkexec").c_str(), 04755), 0);
    exe = root / "a=b %u c/velmo";
    log = root / "pkexec.log";
    fs::copy_file(kTestBuild, exe);
  }
  void TearDown() override {
    elevated.reset();
    xvfb.reset();
    if (made) (void)std::system(("/usr/sbin/userdel " + user + " >/dev/null 2>&1").c_str());
    if (!root.empty()) fs::remove_all(root);
  }

  // The test build started as the user, with the stand-in's answer.
  Result<std::unique_ptr<Process>> Start(const std::string& answer, const std::vector<std::string>& args,
                                         const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{"/usr/bin/env", "-i", "PATH=" + (root / "bin").string() + ":/usr/bin:/bin",
                                  "HOME=" + (root / "home").string(), "VELMO_TEST_ROOT=" + root.string(),
                                  "VELMO_TEST_PKEXEC=" + answer, "VELMO_TEST_PKEXEC_LOG=" + log.string()};
    argv.insert(argv.end(), env.begin(), env.end());
    if (!display.empty()) argv.push_back("DISPLAY=" + display);
    argv.insert(argv.end(), {"/usr/bin/setpriv", Cat("--reuid=", uid), Cat("--regid=", gid), "--clear-groups", "--",
                             exe.string()});
    argv.insert(argv.end(), args.begin(), args.end());
    return Process::Start(argv);
  }

  fs::path root;
  fs::path exe, log;
  std::string user, display;
  bool made = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::unique_ptr<velmo::testing::Xvfb> xvfb;
  std::unique_ptr<Process> elevated;
};

TEST_F(Relaunch, ThePromptsAnswerIsTheExitCode) {
  struct Case {
    std::string answer;
    int code;
    std::string says;
  } cases[] = {
      {"dismiss", 0, ""},
      {"refuse", 1, "Velmo не запустился: pkexec: нет прав администратора"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto p = Start(c.answer, {"--portable", "--api", "http://x/?a=b"});
    ASSERT_TRUE(p) << p.error().Text();
    auto code = (*p)->Wait(std::chrono::seconds(30));
    ASSERT_TRUE(code) << code.error().Text();
    EXPECT_EQ(*code, c.code) << (*p)->Output();
    if (c.says.empty()) {
      EXPECT_EQ((*p)->Output().find("Velmo"), std::string::npos) << (*p)->Output();
    } else {
      EXPECT_NE((*p)->Output().find(c.says), std::string::npos) << (*p)->Output();
    }
    // The path and the arguments reach pkexec whole, after the fixed
    // command that starts the path.
    const std::string asked = ReadAll(log);
    EXPECT_NE(asked.find("\n/bin/sh\n-c\nexec \"$0\" \"$@\"\n" + exe.string() + "\n--portable\n--api\nhttp://x/?a=b\n"),
              std::string::npos)
        << asked;
  }
}

TEST_F(Relaunch, TheElevatedCopyKeepsToTheUsersFolder) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
  auto x = velmo::testing::Xvfb::Start(400);
  ASSERT_TRUE(x) << x.error().Text();
  xvfb = std::move(*x);
  display = xvfb->Display();

  // The caller's variables point at root's folders and at another user's
  // home: the elevated copy keeps to the account's home all the same.
  const fs::path opt = root / "opt", other = root / "other";
  fs::create_directories(opt / "Velmo");
  std::ofstream(opt / "Velmo/velmo") << "the installed program";
  fs::permissions(opt / "Velmo/velmo", fs::perms(0755));
  fs::create_directories(other / "Velmo");
  std::ofstream(other / "Velmo/device.json") << "another user's sign-in";
  for (const fs::path& f : {other, other / "Velmo", other / "Velmo/device.json"})
    ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
  const auto optWas = Snapshot(opt), otherWas = Snapshot(other);
  auto p = Start("allow", {"--portable"},
                 {"XDG_CONFIG_HOME=" + opt.string(), "XDG_DATA_HOME=" + other.string()});
  ASSERT_TRUE(p) << p.error().Text();
  // The asking copy ends as soon as the elevated one has started.
  auto code = (*p)->Wait(std::chrono::seconds(30));
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, 0) << (*p)->Output();
  const std::string asked = ReadAll(log);
  auto at = asked.rfind("pid ");
  ASSERT_NE(at, std::string::npos) << asked;
  const pid_t pid = static_cast<pid_t>(std::stol(asked.substr(at + 4)));

  // The elevated copy is root, and its folder is the user's.
  const fs::path dir = root / "home/.config/Velmo";
  const fs::path logFile = dir / "logs/velmo.log";
  auto owner = [](const fs::path& f) -> long {
    struct stat st{};
    return ::lstat(f.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
  };
  EXPECT_TRUE(WaitFor([&] { return owner(logFile) == static_cast<long>(uid); }, std::chrono::seconds(60)))
      << "log owner " << owner(logFile) << "\n" << (*p)->Output();
  for (const fs::path& f : {root / "home/.config", dir, dir / "logs"}) EXPECT_EQ(owner(f), static_cast<long>(uid)) << f;
  struct stat st{};
  ASSERT_EQ(::stat(Cat("/proc/", pid).c_str(), &st), 0) << "the elevated copy runs";
  EXPECT_EQ(st.st_uid, 0u);
  // The web engine's version comes from the window's process, a moment later.
  EXPECT_TRUE(WaitFor([&] { return ReadAll(logFile).find("webkitgtk version=") != std::string::npos; },
                      std::chrono::seconds(60)))
      << ReadAll(logFile);
  ::kill(pid, SIGKILL);
  // Nothing there changed owner or mode, and nothing was added.
  EXPECT_EQ(Snapshot(opt), optWas);
  EXPECT_EQ(Snapshot(other), otherWas);
}

TEST_F(Relaunch, TheElevatedSetupPutsTheAutostartEntryInTheUsersHome) {
  auto p = Start("allow", {"--update"});
  ASSERT_TRUE(p) << p.error().Text();
  auto code = (*p)->Wait(std::chrono::seconds(30));
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, 0) << (*p)->Output();
  // Installed as root into the system's folders; the autostart entry and
  // the folders made for it are the user's.
  const fs::path entry = root / "home/.config/autostart/velmo.desktop";
  auto owner = [](const fs::path& f) -> long {
    struct stat st{};
    return ::lstat(f.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
  };
  EXPECT_TRUE(WaitFor([&] { return owner(entry) == static_cast<long>(uid); }, std::chrono::seconds(60)))
      << "owner " << owner(entry);
  for (const fs::path& f : {root / "home/.config", root / "home/.config/autostart"})
    EXPECT_EQ(owner(f), static_cast<long>(uid)) << f;
  EXPECT_EQ(owner(root / "opt/Velmo/velmo"), 0);
}

}  // namespace
}  // namespace velmo::startup
