// The learning's system readers on Windows, against this process.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "learn/programs.h"
#include "learn/system.h"

namespace velmo::learn {
namespace {

TEST(WindowsSystem, TreeAndAddresses) {
  auto sys = NewSystem();
  ProcessTree t = sys->Tree();
  const auto self = static_cast<std::uint32_t>(GetCurrentProcessId());
  ASSERT_TRUE(t.Names.contains(self));
  // Holds only while the test binary is built under this name, as do the checks in ProgramInfo.
  EXPECT_EQ(t.Names[self], "learn_test.exe");
  EXPECT_TRUE(t.Parents.contains(self));
  auto addrs = sys->LocalAddrs();
  EXPECT_FALSE(addrs.empty());
  for (const auto& a : addrs) EXPECT_FALSE(a.Is6() && a.Unmap().Is4()) << "mapped addresses come unmapped";
}

TEST(WindowsSystem, ProgramInfo) {
  auto info = NewProgramInfo();
  const auto self = static_cast<std::uint32_t>(GetCurrentProcessId());
  EXPECT_EQ(info->OwnExe(), "learn_test.exe");
  std::string image = info->ImagePath(self);
  // The leading backslash makes the match cover the whole file name, so my_learn_test.exe would
  // fail, and shows that a folder comes before it.
  EXPECT_TRUE(image.ends_with("\\learn_test.exe")) << image;
  // The Windows folder itself, as the environment names it.
  std::string sys = info->SystemFolder();
  char root[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("SystemRoot", root, MAX_PATH);
  ASSERT_GT(n, 0u);
  // On success n counts the characters without the terminating null, so it is the exact length of
  // the text.
  std::string want(root, n);
  // tolower needs a value in the range of unsigned char; a negative char passed straight in is
  // undefined behaviour.
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(sys, want);
  EXPECT_TRUE(std::none_of(sys.begin(), sys.end(), [](unsigned char c) { return c >= 'A' && c <= 'Z'; })) << sys;
  // A lookup that finds nothing gives empty text rather than an error.
  EXPECT_EQ(info->ImagePath(0xFFFFFFF0u), "");
  EXPECT_EQ(info->Description(image + ".missing"), "");
  (void)info->Services();  // whatever the system runs; never fails
}

}  // namespace
}  // namespace velmo::learn
