/*
 * Pins the rules of install.h, and OthersCanChange of base/access.h, with tables of inputs and
 * expected outcomes. Each table is walked by a loop that names the failing row, so a new rule
 * usually needs only a new row. The functions get and give plain text or values, and the command
 * built for the removal is compared, not run.
 */
#include "desktop/install/install.h"

#include <gtest/gtest.h>

namespace velmo::desktop {
namespace {

// The long rows show that the limit counts bytes once "\Velmo" is added: 3 + 171 + 6 = 180 passes
// and 172 letters make 181. The row with "я" has one letter fewer, but that letter takes two
// bytes, so it is refused too.
TEST(Install, InstallPathNormalisesOrRefuses) {
  struct Case {
    // An empty err marks a row that must succeed with want; otherwise want is not looked at.
    std::string in, want, err;
  } cases[] = {
      {"d:/games/", "D:\\games\\Velmo", ""},
      {"D:\\games\\VELMO\\", "D:\\games\\VELMO", ""},
      {"C:", "C:\\Velmo", ""},
      {"  e:\\  ", "E:\\Velmo", ""},
      {"E:\\\\\\", "E:\\Velmo", ""},
      {"D:\\a..b\\...", "D:\\a..b\\...\\Velmo", ""},
      {"\\\\server\\share", "", kNotADiskFolder},
      {"games", "", kNotADiskFolder},
      {"1:\\games", "", kNotADiskFolder},
      {"C:games", "", kNotADiskFolder},
      {"C:\\a\\..\\b", "", kNotADiskFolder},
      {"C:\\a\\..", "", kNotADiskFolder},
      {"", "", kNotADiskFolder},
      {"C:\\Windows\\Velmo", "", kWindowsFolder},
      {"c:/windows", "", kWindowsFolder},
      {"C:\\WindowsApps", "C:\\WindowsApps\\Velmo", ""},
      {"C:\\" + std::string(171, 'a'), "C:\\" + std::string(171, 'a') + "\\Velmo", ""},  // 180 bytes
      {"C:\\" + std::string(172, 'a'), "", kPathTooLong},
      {"C:\\" + std::string(170, 'a') + "я", "", kPathTooLong},  // 181 bytes in 179 letters
      {"D:\\100%\\Games", "", kFolderSigns},  // the removal's cmd could not name them
      {"D:\\Hi!", "", kFolderSigns},
      {"D:\\a\tb", "", kFolderSigns},
  };
  for (const auto& c : cases) {
    auto r = InstallPath(c.in, "C:\\Windows\\");
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      // ASSERT and not EXPECT, since error() may be read only when r holds a failure.
      ASSERT_FALSE(r) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
    }
  }
  // Without a Windows folder to compare with, the same path that was refused above is accepted.
  EXPECT_TRUE(InstallPath("C:\\Windows\\Velmo", ""));
}

// In the row of a user's own folder the only grant has true in its first field, so ownerAdmin
// being false decides alone. The last kFull row shows that root does not excuse every grant to
// others.
TEST(Install, FoldersAboveThatOthersCanChange) {
  constexpr std::uint32_t kRead = 0x1200a9, kModify = 0x1301bf, kFull = 0x1f01ff, kAddSubdir = 0x4;
  struct Case {
    const char* name;
    bool ownerAdmin;
    std::vector<AccessGrant> grants;
    bool root;
    bool others;
  } cases[] = {
      {"Program Files", true, {{true, kFull, false}, {false, kRead, false}, {false, 0x10000000, true}}, false, false},
      {"a drive's root", true, {{true, kFull, false}, {false, kAddSubdir, false}, {false, kModify, true}}, true, false},
      {"a folder users may modify", true, {{true, kFull, false}, {false, kModify, false}}, false, true},
      {"a user's own folder", false, {{true, kFull, false}}, false, true},
      {"a root others hold full control of", true, {{false, kFull, false}}, true, true},
      {"users may take ownership", true, {{false, 0x00080000, false}}, false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(OthersCanChange(c.ownerAdmin, c.grants, c.root), c.others) << c.name;
}

// "Program Files (x86)" begins with the text of the base, so comparing the beginning alone would
// wrongly accept it; the match has to end at a separator or at the end of the path.
TEST(Install, UnderDir) {
  EXPECT_TRUE(UnderDir("C:\\Program Files\\Velmo", "c:\\program files\\"));
  EXPECT_TRUE(UnderDir("C:\\Program Files", "C:\\Program Files"));
  EXPECT_FALSE(UnderDir("C:\\Program Files (x86)\\Velmo", "C:\\Program Files"));
  EXPECT_FALSE(UnderDir("C:\\Velmo", ""));
}

// Names a user or an attacker might give a folder, and whether cmd can be
// handed each.
TEST(Install, QuotingOfHostileNames) {
  struct Case {
    std::string name;
    bool cmdOK;
  } cases[] = {
      {"C:\\Velmo", true},
      {"C:\\It's\\Velmo", true},
      {"C:\\\u2018a\u2019\\Velmo", true},
      {"C:\\\u201a\u201b", true},
      {"C:\\x';Remove-Item C:\\ -Recurse;'", true},
      {"C:\\$(calc)\\$env:TEMP\\`n", true},
      {"C:\\a\u201cb\u201d", true},
      {"C:\\a & del C:\\ /q", true},
      {"C:\\%PATH%\\Velmo", false},
      {"C:\\a!x!\\Velmo", false},
      {"C:\\a\"b", false},
      {"C:\\a\nb", false},
      {"C:\\Игры\\Velmo", true},
  };
  for (const auto& c : cases) {
    auto q = CmdQuote(c.name);
    EXPECT_EQ(q.has_value(), c.cmdOK) << c.name;
    if (q) {
      // An accepted name stands between the quotes unchanged: nothing in it is escaped.
      EXPECT_EQ(*q, "\"" + c.name + "\"");
    }
    EXPECT_EQ(UninstallArgs(c.name).has_value(), c.cmdOK) << c.name;
  }
}

// The folder is given with a trailing backslash, which must not appear doubled before the file
// names nor stay before the closing quote of rmdir. rmdir has no /s, so it fails on a folder that
// still holds something.
TEST(Install, CommandsAreArgumentVectors) {
  // Only the installer's files go; the folder itself only when left empty.
  auto un = UninstallArgs("D:\\Games\\Velmo\\");
  ASSERT_TRUE(un);
  EXPECT_EQ(*un, (std::vector<std::string>{
                     "/C", "ping -n 3 127.0.0.1 >nul & del /f /q \"D:\\Games\\Velmo\\Velmo.exe\" "
                           "\"D:\\Games\\Velmo\\wintun.dll\" \"D:\\Games\\Velmo\\Velmo.exe.*.old\" "
                           "\"D:\\Games\\Velmo\\Velmo.exe.new\" & rmdir \"D:\\Games\\Velmo\""}));
}

}  // namespace
}  // namespace velmo::desktop
