// Saving flushes the new file before it takes the old one's name, and the
// folder after: a power loss then leaves the old identity or the new one,
// never an empty file. The system calls are watched by standing in for them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "device/identity.h"

namespace {
std::vector<std::string>* g_calls = nullptr;

std::string PathOf(int fd) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
}
}  // namespace

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  if (g_calls) g_calls->push_back("fsync " + PathOf(fd));
  return real(fd);
}

// The rename is made relative to the held folder.
extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
  static auto real = reinterpret_cast<int (*)(int, const char*, int, const char*)>(::dlsym(RTLD_NEXT, "renameat"));
  if (g_calls) g_calls->push_back("rename " + PathOf(fromDir) + "/" + from + " " + PathOf(toDir) + "/" + to);
  return real(fromDir, from, toDir, to);
}

namespace velmo::device {
namespace {

TEST(Durable, SaveFlushesBeforeAndAfterTheRename) {
  std::string t = (std::filesystem::temp_directory_path() / "durable_test.XXXXXX").string();
  const std::string dir = std::filesystem::canonical(::mkdtemp(t.data())).string();
  const std::string path = dir + "/device.json";

  std::vector<std::string> calls;
  g_calls = &calls;
  auto saved = Identity{.PrivateKey = "k", .PublicKey = "p"}.Save(path);
  g_calls = nullptr;
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(saved) << saved.error().Text();

  std::vector<std::string> want = {"fsync " + path + ".tmp", "rename " + path + ".tmp " + path, "fsync " + dir};
  EXPECT_EQ(calls, want);
}

}  // namespace
}  // namespace velmo::device
