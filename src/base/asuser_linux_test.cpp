#include "base/asuser_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace velmo {
namespace {

namespace fs = std::filesystem;

TEST(StartAs, TheUsersOwnEnvironmentWithTheDisplayKept) {
  std::map<std::string, std::string> mine{{"DISPLAY", ":1"}, {"XAUTHORITY", "/run/user/1000/xauth"},
                                          {"HOME", "/root"}, {"LD_PRELOAD", "/tmp/x.so"},
                                          {"XDG_CONFIG_HOME", "/root/.config"}, {"LANG", "ru_RU.UTF-8"}};
  auto env = [&](const std::string& k) -> std::optional<std::string> {
    auto it = mine.find(k);
    if (it == mine.end()) return std::nullopt;
    return it->second;
  };
  const RunAs u{.Uid = 1000, .Gid = 1000, .Name = "u", .Home = "/home/u"};
  EXPECT_EQ(EnvironmentFor(u, env, true),
            (std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/home/u", "USER=u", "LOGNAME=u",
                                      "DISPLAY=:1", "XAUTHORITY=/run/user/1000/xauth", "LANG=ru_RU.UTF-8",
                                      "XDG_RUNTIME_DIR=/run/user/1000",
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"}));
  EXPECT_EQ(EnvironmentFor(u, env, false).size(), 7u);
}

// What root starts for a user runs with that user's ids and groups, none
// of root's descriptors, and none of root's variables.
TEST(StartAs, ARootStartRunsAsTheUserAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
  char tmpl[] = "/tmp/asuser-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::permissions(dir, fs::perms(0777));
  const fs::path out = dir / "out";
  // A descriptor of root's left open across exec, and a variable of root's.
  int leak = ::open("/etc/hostname", O_RDONLY);
  ASSERT_GE(leak, 0);
  ::setenv("VELMO_ROOTS_OWN", "secret", 1);
  ::setenv("DISPLAY", ":77", 1);
  auto who = AccountOf(65534);
  ASSERT_TRUE(who) << who.error().Text();
  const std::string script = "{ id -u; id -g; id -G; echo \"$HOME|$DISPLAY|${VELMO_ROOTS_OWN-none}\"; "
                             "ls /proc/$$/fd | tr '\\n' ' '; echo; echo end; } > " + out.string() + ".part && mv " +
                             out.string() + ".part " + out.string();
  auto r = StartAs(*who, "/bin/sh", {"-c", script});
  ::unsetenv("VELMO_ROOTS_OWN");
  ASSERT_TRUE(r) << r.error().Text();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::close(leak);
  ASSERT_TRUE(fs::exists(out));
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "65534");
  EXPECT_EQ(lines[1], std::to_string(who->Gid));
  EXPECT_EQ(lines[2].find(" 0"), std::string::npos) << lines[2];  // not in root's group
  EXPECT_NE(lines[2], "0");
  EXPECT_EQ(lines[3], who->Home + "|:77|none");
  EXPECT_EQ((" " + lines[4]).find(" " + std::to_string(leak) + " "), std::string::npos) << lines[4];
  fs::remove_all(dir);

  // A program that cannot start is an error, not a quiet success.
  EXPECT_FALSE(StartAs(*who, (dir / "missing").string(), {}));
}

// Waits (up to a minute) for the file a started program writes last.
bool WaitFor(const fs::path& p) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(p) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(p);
}

// Started from a shell on a terminal (here a pseudo-terminal that a helper
// process takes as its controlling one), the program gets a session of its
// own and no terminal: it cannot reach the shell's terminal through
// /dev/tty nor through its standard descriptors.
TEST(StartAs, TheProgramHasASessionOfItsOwnAndNoTerminal) {
  char tmpl[] = "/tmp/asuser-tty-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  fs::permissions(dir, fs::perms(0777));
  const fs::path out = dir / "out";
  std::optional<RunAs> who;
  if (::geteuid() == 0) {
    auto nobody = AccountOf(65534);
    ASSERT_TRUE(nobody) << nobody.error().Text();
    who = *nobody;
  }
  const std::string script = "{ cat /proc/$$/stat; readlink /proc/$$/fd/0 /proc/$$/fd/2; "
                             "if (exec 3</dev/tty) 2>/dev/null; then echo tty; else echo none; fi; } > " +
                             out.string() + ".part && mv " + out.string() + ".part " + out.string();
  pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    // A session leader with the pseudo-terminal as its controlling one,
    // and it as its standard descriptors, as a root shell has.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::setsid() < 0) ::_exit(2);
    const char* name = ::ptsname(master);
    int slave = name ? ::open(name, O_RDWR) : -1;
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(3);
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    auto r = StartAs(who, "/bin/sh", {"-c", script});
    // The terminal stays open until the program has written.
    ::_exit(r && WaitFor(out) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);
  // pid (name) state ppid pgrp session tty_nr ...
  const std::string& stat = lines[0];
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = -1;
  fields >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_EQ(session, std::stol(stat)) << stat;
  EXPECT_EQ(tty, 0) << stat;
  EXPECT_EQ(lines[1], "/dev/null");
  EXPECT_EQ(lines[2], "/dev/null");
  EXPECT_EQ(lines[3], "none");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmo
