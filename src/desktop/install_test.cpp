/*
 * Pins down the strings of the Windows install code: normalised install folders, the containment
 * check, quoting for PowerShell and cmd, and the argument lists for the shortcut and the
 * uninstall. Most cases are tables that pair an input with its expected text or refusal. The tests
 * compare returned values and start no shell themselves.
 */
#include "desktop/install.h"

#include <gtest/gtest.h>

namespace velmo::desktop {
namespace {

// A case with an empty err must succeed with want; the others must fail with exactly that text.
// "Velmo" is appended unless the last folder already has that name in any case. The limit covers
// the finished path: 3 + 171 + 6 bytes make 180 and pass, one more is refused.
TEST(Install, InstallPathNormalisesOrRefuses) {
  struct Case {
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
  };
  for (const auto& c : cases) {
    // The Windows folder is given with a trailing backslash, yet "c:/windows" must still match it,
    // and "C:\WindowsApps" must not.
    auto r = InstallPath(c.in, "C:\\Windows\\");
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
    }
  }
  // With no Windows folder given, that refusal is off.
  EXPECT_TRUE(InstallPath("C:\\Windows\\Velmo", ""));
}

// Case and a trailing backslash do not count, and a folder is under itself. The match must end at
// a whole folder name, so "Program Files (x86)" is not under "Program Files". An empty parent
// holds nothing.
TEST(Install, UnderDir) {
  EXPECT_TRUE(UnderDir("C:\\Program Files\\Velmo", "c:\\program files\\"));
  EXPECT_TRUE(UnderDir("C:\\Program Files", "C:\\Program Files"));
  EXPECT_FALSE(UnderDir("C:\\Program Files (x86)\\Velmo", "C:\\Program Files"));
  EXPECT_FALSE(UnderDir("C:\\Velmo", ""));
}

// Names a user or an attacker might give a folder, with what PowerShell and
// cmd must be handed for each.
TEST(Install, QuotingOfHostileNames) {
  // PowerShell also takes the curly single quotes as quotes, so each is doubled like a plain one.
  // Inside cmd's double quotes, %NAME% and, with delayed expansion, !NAME! are still expanded, so
  // such names are refused instead of escaped.
  struct Case {
    std::string name, ps;
    bool cmdOK;
  } cases[] = {
      {"C:\\Velmo", "'C:\\Velmo'", true},
      {"C:\\It's\\Velmo", "'C:\\It''s\\Velmo'", true},
      {"C:\\\u2018a\u2019\\Velmo", "'C:\\\u2018\u2018a\u2019\u2019\\Velmo'", true},
      {"C:\\\u201a\u201b", "'C:\\\u201a\u201a\u201b\u201b'", true},
      {"C:\\x';Remove-Item C:\\ -Recurse;'", "'C:\\x'';Remove-Item C:\\ -Recurse;'''", true},
      {"C:\\$(calc)\\$env:TEMP\\`n", "'C:\\$(calc)\\$env:TEMP\\`n'", true},
      {"C:\\a\u201cb\u201d", "'C:\\a\u201cb\u201d'", true},  // double quotes mean nothing inside '…'
      {"C:\\a & del C:\\ /q", "'C:\\a & del C:\\ /q'", true},
      {"C:\\%PATH%\\Velmo", "'C:\\%PATH%\\Velmo'", false},
      {"C:\\a!x!\\Velmo", "'C:\\a!x!\\Velmo'", false},
      {"C:\\a\"b", "'C:\\a\"b'", false},
      {"C:\\a\nb", "'C:\\a\nb'", false},
      {"C:\\Игры\\Velmo", "'C:\\Игры\\Velmo'", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PSQuote(c.name), c.ps) << c.name;
    auto q = CmdQuote(c.name);
    EXPECT_EQ(q.has_value(), c.cmdOK) << c.name;
    if (q) {
      EXPECT_EQ(*q, "\"" + c.name + "\"");
    }
    EXPECT_EQ(UninstallArgs(c.name).has_value(), c.cmdOK) << c.name;
  }
}

TEST(Install, CommandsAreArgumentVectors) {
  auto ps = ShortcutArgs("C:\\ProgramData\\Velmo.lnk", "D:\\It's\\Velmo\\Velmo.exe", "D:\\It's\\Velmo");
  // The whole script is one argument, the last, so paths are quoted for PowerShell within it.
  ASSERT_EQ(ps.size(), 6u);
  EXPECT_EQ(ps[4], "-Command");
  EXPECT_EQ(ps[5],
            "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\\ProgramData\\Velmo.lnk');"
            "$s.TargetPath='D:\\It''s\\Velmo\\Velmo.exe';$s.WorkingDirectory='D:\\It''s\\Velmo';"
            "$s.IconLocation='D:\\It''s\\Velmo\\Velmo.exe,0';$s.Description='Velmo: ниже пинг в играх';$s.Save()");

  // Only the installer's files go; the folder itself only when left empty.
  auto un = UninstallArgs("D:\\Games\\Velmo\\");
  ASSERT_TRUE(un);
  // The three pings go out a second apart, so deletion starts about two seconds later.
  EXPECT_EQ(*un, (std::vector<std::string>{
                     "/C", "ping -n 3 127.0.0.1 >nul & del /f /q \"D:\\Games\\Velmo\\Velmo.exe\" "
                           "\"D:\\Games\\Velmo\\wintun.dll\" \"D:\\Games\\Velmo\\Velmo.exe.*.old\" "
                           "\"D:\\Games\\Velmo\\Velmo.exe.new\" & rmdir \"D:\\Games\\Velmo\""}));
}

}  // namespace
}  // namespace velmo::desktop
