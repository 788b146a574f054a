// The program run as root for a user of the test's own (useradd, through the
// stand-in pkexec, under an Xvfb of the test's own): the window is a process
// of that user's. A GTK module the user publishes through an XSETTINGS
// manager of theirs loads into the window and into no root process, nor do
// GTK and WebKit; no root process holds a connection to the display, no web
// process runs as root;
// the window's process has a session of its own and no terminal; a second
// launch brings it forward; killing it ends the program as a close does.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "fakeservice/account.h"
#include "fakeservice/fakeservice.h"
#include "testing/netns.h"
#include "testing/wait.h"
#include "testing/xvfb.h"

namespace velmo::startup {
namespace {

namespace fs = std::filesystem;
using velmo::testing::Process;
using velmo::testing::WaitFor;

const std::string kVelmo = VELMO_BUILD "/app/velmo/velmo";
const std::string kFakePkexec = VELMO_BUILD "/app/velmo/testbuild/velmo_fake_pkexec";
const std::string kManager = VELMO_BUILD "/app/velmo/testbuild/velmo_test_xsettings";
const std::string kModule = VELMO_BUILD "/app/velmo/testbuild/libvelmo_test_gtkmodule.so";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Proc {
  pid_t pid = 0, ppid = 0, sid = 0;
  int tty = 0;
  uid_t uid = 0;
  std::string comm;
};

std::optional<Proc> ReadProc(pid_t pid) {
  const std::string stat = ReadAll(Cat("/proc/", pid, "/stat"));
  auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  Proc p{.pid = pid, .comm = stat.substr(open + 1, close - open - 1)};
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t pgrp = 0;
  rest >> state >> p.ppid >> pgrp >> p.sid >> p.tty;
  if (state == 'Z') return std::nullopt;
  struct stat st{};
  if (::stat(Cat("/proc/", pid).c_str(), &st) != 0) return std::nullopt;
  p.uid = st.st_uid;
  return p;
}

// root and every process below it.
std::vector<Proc> Tree(pid_t root) {
  std::map<pid_t, Proc> all;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = ReadProc(std::stoi(name))) all[p->pid] = *p;
  }
  std::vector<Proc> out;
  for (const auto& [pid, p] : all) {
    for (pid_t at = pid; at > 1; at = all.contains(at) ? all[at].ppid : 0)
      if (at == root) {
        out.push_back(p);
        break;
      }
  }
  return out;
}

// The socket inodes of the clients connected to display ":N".
std::set<std::string> DisplayClients(const std::string& display) {
  const std::string path = Cat("/tmp/.X11-unix/X", display.substr(1));
  auto r = velmo::testing::Run({"/usr/bin/ss", "-xn"});
  std::set<std::string> out;
  if (!r) return out;
  std::istringstream in(r->output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string netid, state, rq, sq, local, lport, peer, pport;
    f >> netid >> state >> rq >> sq >> local >> lport >> peer >> pport;
    if (local == path || local == "@" + path) out.insert(pport);
  }
  return out;
}

bool HoldsSocket(pid_t pid, const std::set<std::string>& inodes) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Cat("/proc/", pid, "/fd"), ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

class ServedUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a user and a set-user-ID stand-in";
    if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 ||
        ::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/ss", X_OK) != 0)
      GTEST_SKIP() << "no useradd, setpriv, Xvfb or ss";
    for (const auto& f : {kVelmo, kFakePkexec, kManager}) ASSERT_EQ(::access(f.c_str(), X_OK), 0) << "build " << f;
    root_ = fs::temp_directory_path() / velmo::testing::UniqueName("suw");
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::permissions(root_, fs::perms(0755));
    user_ = "vw" + std::to_string(::getpid());
    const std::string add = "/usr/sbin/useradd --system --no-create-home --user-group --shell /usr/sbin/nologin "
                            "--home-dir '" + (root_ / "home").string() + "' " + user_ + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(add.c_str()), 0);
    made_ = true;
    passwd* pw = ::getpwnam(user_.c_str());
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid, gid_ = pw->pw_gid;
    fs::create_directories(root_ / "home");
    ASSERT_EQ(::chown((root_ / "home").c_str(), uid_, gid_), 0);
    fs::permissions(root_ / "home", fs::perms(0700));
    fs::copy_file(kFakePkexec, root_ / "bin/pkexec");
    ASSERT_EQ(::chmod((root_ / "bin/pkexec").c_str(), 04755), 0);
    // The module where the user may read it.
    module_ = root_ / "libusermodule.so";
    fs::copy_file(kModule, module_);
    fs::permissions(module_, fs::perms(0755));

    auto x = velmo::testing::Xvfb::Start(500);
    ASSERT_TRUE(x) << x.error().Text();
    xvfb_ = std::move(*x);
    auto svc = fakeservice::FakeService::Start();
    ASSERT_TRUE(svc) << svc.error().Text();
    svc_ = std::move(*svc);
    acc_ = std::make_unique<fakeservice::AccountService>(*svc_);
  }
  void TearDown() override {
    if (program_ > 0 && ReadProc(program_)) ::kill(program_, SIGKILL);
    asking_.reset();
    manager_.reset();
    xvfb_.reset();
    acc_.reset();
    svc_.reset();
    if (made_) (void)std::system(("/usr/sbin/userdel " + user_ + " >/dev/null 2>&1").c_str());
    if (!root_.empty()) fs::remove_all(root_);
  }

  // argv run as the test's user.
  std::vector<std::string> AsUser(std::vector<std::string> argv) {
    std::vector<std::string> out{"/usr/bin/env", "-i", "PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin",
                                 "HOME=" + (root_ / "home").string(), "DISPLAY=" + xvfb_->Display(),
                                 "VELMO_TEST_PKEXEC=allow", "VELMO_TEST_PKEXEC_LOG=" + (root_ / "pkexec.log").string(),
                                 "/usr/bin/setpriv", Cat("--reuid=", uid_), Cat("--regid=", gid_), "--clear-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  // Starts the program as the user, through the stand-in pkexec, and waits
  // for the page; program_ is the elevated copy.
  void StartProgram() {
    auto a = Process::Start(AsUser({kVelmo, "--portable", "--debug", "--api", svc_->URL()}));
    ASSERT_TRUE(a) << a.error().Text();
    asking_ = std::move(*a);
    ASSERT_TRUE(WaitFor([&] { return Logged("msg=\"page shown\""); }, std::chrono::seconds(60)))
        << Log() << asking_->Output();
    const std::string asked = ReadAll(root_ / "pkexec.log");
    auto at = asked.rfind("pid ");
    ASSERT_NE(at, std::string::npos) << asked;
    program_ = static_cast<pid_t>(std::stol(asked.substr(at + 4)));
  }
  // The program's child that runs as the user.
  std::optional<Proc> Window() {
    for (const auto& p : Tree(program_))
      if (p.ppid == program_ && p.uid == uid_) return p;
    return std::nullopt;
  }
  std::string Log() { return ReadAll(root_ / "home/.config/Velmo/logs/velmo.log"); }
  bool Logged(std::string_view s) { return Log().find(s) != std::string::npos; }

  fs::path root_, module_;
  std::string user_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t program_ = 0;
  std::unique_ptr<velmo::testing::Xvfb> xvfb_;
  std::unique_ptr<fakeservice::FakeService> svc_;
  std::unique_ptr<fakeservice::AccountService> acc_;
  std::unique_ptr<Process> manager_, asking_;
};

TEST_F(ServedUser, TheWindowIsTheUsersProcessAndTheProgramKeepsNoDisplay) {
  auto m = Process::Start(AsUser({kManager, xvfb_->Display(), module_.string()}));
  ASSERT_TRUE(m) << m.error().Text();
  manager_ = std::move(*m);
  ASSERT_TRUE(WaitFor([&] { return manager_->Output().find("ready") != std::string::npos; }, std::chrono::seconds(60)))
      << manager_->Output();
  ASSERT_NO_FATAL_FAILURE(StartProgram());

  // The program is root; its window's process is the user's, in a session
  // of its own without a terminal, and the web processes are below it.
  const auto tree = Tree(program_);
  ASSERT_FALSE(tree.empty());
  ASSERT_EQ(tree.front().pid, program_);
  EXPECT_EQ(tree.front().uid, 0u);
  const auto window = Window();
  int webProcesses = 0;
  for (const auto& p : tree) {
    if (p.comm.starts_with("WebKitWebProces")) {
      ++webProcesses;
      EXPECT_NE(p.uid, 0u) << p.pid;
    }
  }
  ASSERT_TRUE(window) << "no window process of the user's";
  EXPECT_EQ(window->sid, window->pid);
  EXPECT_EQ(window->tty, 0);
  EXPECT_GT(webProcesses, 0);

  // The user's module is in the window and in no root process; no root
  // process is a client of the display, the window is.
  auto maps = [](pid_t pid) { return ReadAll(Cat("/proc/", pid, "/maps")); };
  EXPECT_TRUE(WaitFor([&] { return maps(window->pid).find(module_.string()) != std::string::npos; },
                      std::chrono::seconds(30)))
      << "the module did not load into the window: the manager's settings did not reach GTK";
  const auto clients = DisplayClients(xvfb_->Display());
  EXPECT_TRUE(HoldsSocket(window->pid, clients));
  for (const auto& p : Tree(program_)) {
    if (p.uid != 0) continue;
    const std::string mapped = maps(p.pid);
    // Nor does root load the toolkit or the web engine at all.
    for (const std::string& lib :
         {module_.string(), std::string("/libgtk-3."), std::string("/libwebkit2gtk-"), std::string("/libatk-bridge-")})
      EXPECT_EQ(mapped.find(lib), std::string::npos) << p.comm << " " << p.pid << " maps " << lib;
    EXPECT_FALSE(HoldsSocket(p.pid, clients)) << p.comm << " " << p.pid << " holds the display";
  }

  // A second launch brings the window forward across the socket.
  auto second = velmo::testing::Run(AsUser({kVelmo, "--portable", "--api", svc_->URL()}), std::chrono::seconds(60));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->status, 0) << second->output;
  EXPECT_TRUE(WaitFor([&] { return Logged("msg=\"window shown\""); }, std::chrono::seconds(60))) << Log();

  // The window's process killed, the program ends as a close ends it.
  ASSERT_EQ(::kill(window->pid, SIGKILL), 0);
  EXPECT_TRUE(WaitFor([&] { return !ReadProc(program_); }, std::chrono::seconds(60))) << Log();
  EXPECT_TRUE(Logged("msg=\"window process ended\"")) << Log();
  EXPECT_TRUE(Logged("msg=\"Velmo closed\"")) << Log();
  for (const auto& p : Tree(program_)) ADD_FAILURE() << "left running: " << p.comm << " " << p.pid;
}

// The program killed, its window goes with it, and the web processes below.
TEST_F(ServedUser, TheWindowEndsWithTheProgram) {
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  const auto window = Window();
  ASSERT_TRUE(window);
  std::vector<Proc> below = Tree(window->pid);
  ASSERT_GT(below.size(), 1u);
  ASSERT_EQ(::kill(program_, SIGKILL), 0);
  for (const auto& p : below)
    EXPECT_TRUE(WaitFor([&] { auto now = ReadProc(p.pid); return !now || now->comm != p.comm; }, std::chrono::seconds(60)))
        << p.comm << " " << p.pid << " still runs";
}

}  // namespace
}  // namespace velmo::startup
