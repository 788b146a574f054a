#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/live/watchers/hints.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;

TEST(HintsWindows, OpensOnlyPlainFilesBelowTheFolder) {
  fs::path root = fs::temp_directory_path() / Cat("velmo-hints-", GetCurrentProcessId(), "-", GetTickCount64());
  fs::path acc = root / win::Wide("Мои игры") / "acc";
  fs::create_directories(acc);
  std::ofstream(acc / "s.ini", std::ios::binary) << "[A]\r\nk=1\r\n";
  const std::string docs = win::UTF8(root.wstring());

  auto ok = openHintFile(docs, docs, {"Мои игры", "acc", "s.ini"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)->Read().value(), "[A]\r\nk=1\r\n");
  ASSERT_TRUE((*ok)->Rewrite("[C]\r\n"));
  EXPECT_EQ((*ok)->Read().value(), "[C]\r\n");
  EXPECT_EQ((*ok)->Mode().value(), 0666u);
  ok->reset();
  {
    std::ifstream in(acc / "s.ini", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[C]\r\n");
  }

  // A link below the folder, where the system lets us make one.
  bool linked = CreateSymbolicLinkW((acc / "l.ini").c_str(), (acc / "s.ini").c_str(), 0) &&
                GetFileAttributesW((acc / "l.ini").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT;
  struct Case {
    std::vector<std::string> rel;
    Errc want;
  };
  std::vector<Case> cases = {
      {{"Мои игры", "acc"}, Errc::Permission},  // a folder is no settings file
      {{"Мои игры", "s.ini"}, Errc::NotFound},
      {{"Нет", "acc", "s.ini"}, Errc::NotFound},
      {{"Мои игры", "..", "x.ini"}, Errc::Invalid},
      {{"Мои игры", "acc\\s.ini"}, Errc::Invalid},
  };
  for (const auto& c : cases) {
    auto r = openHintFile(docs, docs, c.rel);
    ASSERT_FALSE(r) << c.rel.back();
    EXPECT_EQ(r.error().Code(), c.want) << r.error().Text();
  }
  // Windows refuses the link itself (Permission); wine, which keeps it as a
  // host link, cannot open it unfollowed at all (NotFound). Either way it
  // is not opened.
  if (linked) EXPECT_FALSE(openHintFile(docs, docs, {"Мои игры", "acc", "l.ini"}));
  else std::printf("no symbolic links here: the link case is left out\n");
  std::error_code ec;
  fs::remove_all(root, ec);
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A rewrite that cannot take the file's place, because the game holds it
// open without letting it be replaced, writes it in place and leaves nothing
// beside it; a file with a second name or over the bound is not written.
TEST(HintsWindows, AFileTheGameHoldsIsWrittenInPlaceAndNoneOverItsBounds) {
  fs::path root = fs::temp_directory_path() / Cat("velmo-hints-", GetCurrentProcessId(), "-", GetTickCount64());
  fs::path acc = root / "g" / "acc";
  fs::create_directories(acc);
  const std::string old = "[ONLINE]\r\nDataCenterHint=default\r\n";
  std::ofstream(acc / "s.ini", std::ios::binary) << old;
  const std::string docs = win::UTF8(root.wstring());
  {
    HANDLE game = CreateFileW((acc / "s.ini").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(game, INVALID_HANDLE_VALUE);
    auto f = openHintFile(docs, docs, {"g", "acc", "s.ini"});
    ASSERT_TRUE(f) << f.error().Text();
    auto was = setINI(**f, "ONLINE", "DataCenterHint", "gamelift/eu-west-3");
    ASSERT_TRUE(was) << was.error().Text();
    EXPECT_EQ(*was, "default");
    EXPECT_EQ((*f)->Read().value(), "[ONLINE]\r\nDataCenterHint=gamelift/eu-west-3\r\n");
    // Shorter again: the file is cut where the new text ends.
    ASSERT_TRUE(setINI(**f, "ONLINE", "DataCenterHint", "x"));
    CloseHandle(game);
  }
  EXPECT_EQ(Slurp(acc / "s.ini"), "[ONLINE]\r\nDataCenterHint=x\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(acc), fs::directory_iterator()), 1);
  {
    auto f = openHintFile(docs, docs, {"g", "acc", "s.ini"});
    ASSERT_TRUE(f) << f.error().Text();
    auto was = setINI(**f, "ONLINE", "DataCenterHint", "gamelift/eu-west-3");
    ASSERT_TRUE(was) << was.error().Text();
    EXPECT_EQ((*f)->Read().value(), "[ONLINE]\r\nDataCenterHint=gamelift/eu-west-3\r\n");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(acc), fs::directory_iterator()), 1);

  const std::string now = Slurp(acc / "s.ini");
  if (CreateHardLinkW((root / "second").c_str(), (acc / "s.ini").c_str(), nullptr)) {
    auto f = openHintFile(docs, docs, {"g", "acc", "s.ini"});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Code(), Errc::Permission) << f.error().Text();
    fs::remove(root / "second");
  }
  std::ofstream(acc / "s.ini", std::ios::binary | std::ios::app) << std::string(kMaxHintFile, ';');
  auto f = openHintFile(docs, docs, {"g", "acc", "s.ini"});
  ASSERT_TRUE(f) << f.error().Text();
  auto big = setINI(**f, "ONLINE", "DataCenterHint", "x");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Code(), Errc::Invalid);
  f->reset();
  EXPECT_EQ(Slurp(acc / "s.ini").size(), now.size() + kMaxHintFile);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace velmo::desktop
