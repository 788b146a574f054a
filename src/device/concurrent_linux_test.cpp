// Several processes saving one file at the same moment: each save lands
// whole and none breaks another's, and first starts made together end with
// one identity.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "device/fs.h"
#include "device/identity.h"

namespace velmo::device {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs body in n child processes that start together; gives what each wrote
// to its pipe and expects every child to exit 0.
std::vector<std::string> InChildren(int n, const std::function<std::string()>& body) {
  int gate[2];
  if (::pipe(gate) != 0) return {};
  std::vector<std::pair<pid_t, int>> kids;
  for (int i = 0; i < n; ++i) {
    int out[2];
    if (::pipe(out) != 0) break;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      ::close(out[0]);
      char c;
      (void)::read(gate[0], &c, 1);  // returns when the parent closes its end
      std::string said = body();
      (void)::write(out[1], said.data(), said.size());
      ::_exit(said.rfind("error:", 0) == 0 ? 1 : 0);
    }
    ::close(out[1]);
    kids.emplace_back(pid, out[0]);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<std::string> said;
  for (auto [pid, fd] : kids) {
    std::string s;
    char buf[512];
    for (ssize_t k; (k = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(k));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << s;
    said.push_back(s);
  }
  return said;
}

std::string TempFolder() {
  std::string t = (fs::temp_directory_path() / "device_concurrent.XXXXXX").string();
  return ::mkdtemp(t.data());
}

TEST(Concurrent, WritersOfOneFileTakeTurns) {
  const std::string dir = TempFolder();
  const std::string path = dir + "/state.json";
  constexpr int kRounds = 200;
  auto said = InChildren(4, [&] {
    for (int i = 0; i < kRounds; ++i) {
      // Long enough that the writes overlap.
      std::string data = Cat("writer ", ::getpid(), " round ", i, " ", std::string(4096, 'x'));
      if (auto r = WriteFileDurably(path, data); !r) return Cat("error: ", r.error().Text());
    }
    return std::string("ok");
  });
  EXPECT_EQ(said, std::vector<std::string>(4, "ok"));
  std::string last = Slurp(path);
  EXPECT_TRUE(last.starts_with("writer ") && last.ends_with(std::string(4096, 'x'))) << last.substr(0, 40);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  fs::remove_all(dir);
}

TEST(Concurrent, FirstStartsTogetherShareOneIdentity) {
  for (int round = 0; round < 10; ++round) {
    const std::string dir = TempFolder();
    const std::string path = dir + "/Velmo/device.json";
    auto said = InChildren(5, [&] {
      auto id = LoadOrCreate(path);
      return id ? id->PublicKey : Cat("error: ", id.error().Text());
    });
    ASSERT_EQ(said.size(), 5u);
    std::set<std::string> keys(said.begin(), said.end());
    EXPECT_EQ(keys.size(), 1u) << "round " << round << ": " << said[0] << " / " << said[1];
    auto onDisk = LoadOrCreate(path);
    ASSERT_TRUE(onDisk) << onDisk.error().Text();
    EXPECT_EQ(onDisk->PublicKey, said[0]);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace velmo::device
