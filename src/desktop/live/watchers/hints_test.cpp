/*
 * Exercises the reading and rewriting of one key in a settings file, and on top of that the
 * applying of a region to a game's files and the putting back of their old values. The first tests
 * call setINI and getINI on a path in a temporary folder and compare the whole file afterwards.
 * The later ones go through a Place, whose HintPlace points at records, a save counter and a log
 * sink that the test inspects after each applyGameHint or restoreGameHints. The order inside such
 * a test matters, since a restore depends on the records left by the applies before it. The last
 * test checks the Russian texts shown to the user.
 */
#include "desktop/live/watchers/hints.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "desktop/core/testutil.h"
#include "desktop/live/region_city.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Replaces the whole file, making its parent folders first. The stream is a temporary, so it is
// flushed and closed when the statement ends and the code under test sees the full data.
void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Reads in binary so that \r\n endings can be compared exactly. A file that cannot be opened reads
// as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each case compares the whole file, so a change to a neighbouring line, a line ending or another
// section fails it too.
TEST(Hints, SetINIRewritesOnlyWhatItMust) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    std::string was;
  };
  // The rules the cases fix: a found key's line becomes Key=V without blanks and keeps its ending,
  // or its lack of one; a missing key goes directly below the first matching header; a missing
  // section is appended at the end. For example "A=1\r\n[ONLINE]" has no ending after its header,
  // so the file's \r\n is added there before the new line, which gets \r\n as well. A value that
  // already matches leaves even the odd blanks alone.
  const Case cases[] = {
      {"crlf kept", "[Other]\r\nA=1\r\n[ONLINE]\r\nDataCenterHint=default\r\nX=2\r\n",
       "[Other]\r\nA=1\r\n[ONLINE]\r\nDataCenterHint=V\r\nX=2\r\n", "default"},
      {"case and blanks", "[ online ]\ndatacenterhint = x\n", "[ online ]\nDataCenterHint=V\n", "x"},
      {"last line without ending", "[ONLINE]\nDataCenterHint=x", "[ONLINE]\nDataCenterHint=V", "x"},
      {"section missing, no final newline", "[Other]\nA=1", "[Other]\nA=1\n[ONLINE]\nDataCenterHint=V\n", ""},
      {"section missing, crlf", "[Other]\r\nA=1\r\n", "[Other]\r\nA=1\r\n[ONLINE]\r\nDataCenterHint=V\r\n", ""},
      {"key missing", "[ONLINE]\nB=1\n[ONLINE]\nC=2\n", "[ONLINE]\nDataCenterHint=V\nB=1\n[ONLINE]\nC=2\n", ""},
      {"header ends the file", "A=1\r\n[ONLINE]", "A=1\r\n[ONLINE]\r\nDataCenterHint=V\r\n", ""},
      {"empty file", "", "[ONLINE]\nDataCenterHint=V\n", ""},
      {"key in another section, comments", "[A]\nDataCenterHint=z\n[ONLINE]\n;DataCenterHint=c\n#x=y\n",
       "[A]\nDataCenterHint=z\n[ONLINE]\nDataCenterHint=V\n;DataCenterHint=c\n#x=y\n", ""},
      {"same value written nowhere", "[ONLINE]\nDataCenterHint = V \n", "[ONLINE]\nDataCenterHint = V \n", "V"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Path() + "/s.ini";
    writeFile(path, c.before);
    auto was = setINI(path, "ONLINE", "DataCenterHint", "V");
    ASSERT_TRUE(was) << was.error().Text();
    EXPECT_EQ(*was, c.was);
    EXPECT_EQ(readFile(path), c.after);
    // Reading back goes through the parser again, which must trim: the untouched line
    // "DataCenterHint = V " still has to give "V".
    auto now = getINI(path, "ONLINE", "DataCenterHint");
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, "V");
  }
}

TEST(Hints, SetINIKeepsModeAndRefusesBinaryAndMissing) {
  TempDir dir;
  std::string path = dir.Path() + "/s.ini";
  writeFile(path, "[ONLINE]\n");
  // 0640 differs from the 0600 that FdFile::Rewrite creates its new file with, so a rewrite that
  // did not carry the mode over would show here.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(setINI(path, "ONLINE", "K", "v"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The length is passed because the text holds zero bytes; without it the string would end after
  // "[" and the case would no longer be UTF-16.
  std::string utf16("[\0O\0N\0]\0", 8);
  writeFile(path, utf16);
  auto r = setINI(path, "ONLINE", "K", "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not a text settings file");
  EXPECT_EQ(readFile(path), utf16);

  // A value is one line of a setting's characters, never lines of its own.
  writeFile(path, "[ONLINE]\nK=v\n");
  // A blank inside a value is refused as well as line breaks and a zero byte. The last entry needs
  // its explicit length 2, or it would be the valid value "v".
  const std::vector<std::string> bad = {"v\n[Injected]", "v\r[Injected]", "a b", std::string("v\0", 2)};
  for (const auto& value : bad) {
    r = setINI(path, "ONLINE", "K", value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), Errc::Invalid);
    EXPECT_EQ(readFile(path), "[ONLINE]\nK=v\n");
  }

  // A missing file is an error and is not created, unlike a missing section or key, which is
  // added.
  auto gone = setINI(dir.Path() + "/none.ini", "ONLINE", "K", "v");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), Errc::NotFound);
  EXPECT_FALSE(fs::exists(dir.Path() + "/none.ini"));
}

// A Documents folder with the game's settings files and the state's records.
struct Place {
  TempDir docs;
  std::mutex mu;
  std::vector<HintWrite> hints;
  int saves = 0;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  HintPlace p;
  // The HintPlace holds the addresses of mu and hints, and its callbacks capture this, so a Place
  // has to stay where it was built; the mutex member already rules out copying it. Home and
  // Documents are the same folder, which openHintFileFor accepts because docs may equal home.
  Place() {
    p.mu = &mu;
    p.hints = &hints;
    p.save = [this] { ++saves; };
    p.log = Logger(sink, Level::Debug);
    p.documentsDir = [this] { return docs.Path(); };
    p.homeDir = [this] { return docs.Path(); };
  }
  std::string file(const std::string& account) {
    return docs.Path() + "/My Games/Rainbow Six - Siege/" + account + "/GameSettings.ini";
  }
  bool logged(const std::string& what) {
    for (const auto& l : sink->Lines())
      if (l.find(what) != std::string::npos) return true;
    return false;
  }
};

// Follows two files through apply, a second region, a repeat and the put back. The steps build on
// each other's records and on the running save count.
TEST(Hints, ApplyAndRestore) {
  Place pl;
  std::string a = pl.file("acc1"), b = pl.file("acc2");
  writeFile(a, "[ONLINE]\r\nDataCenterHint=default\r\n");
  writeFile(b, "");

  EXPECT_EQ(applyGameHint(pl.p, "r6", "paris"), "paris");
  EXPECT_EQ(readFile(a), "[ONLINE]\r\nDataCenterHint=gamelift/eu-west-3\r\n");
  EXPECT_EQ(readFile(b), "[ONLINE]\nDataCenterHint=gamelift/eu-west-3\n");
  ASSERT_EQ(pl.hints.size(), 2u);
  EXPECT_EQ(pl.hints[0], (HintWrite{"r6", a, "default", "gamelift/eu-west-3"}));
  // The file had no value, so "was" is empty although the rewrite added a section and a key.
  EXPECT_EQ(pl.hints[1], (HintWrite{"r6", b, "", "gamelift/eu-west-3"}));
  // One save covers both files of the call.
  EXPECT_EQ(pl.saves, 1);

  // A later region changes the value only; the first value stays in "was".
  EXPECT_EQ(applyGameHint(pl.p, "r6", "milan"), "milan");
  EXPECT_EQ(pl.hints[0], (HintWrite{"r6", a, "default", "gamelift/eu-south-1"}));
  EXPECT_EQ(pl.saves, 2);
  // The same region again changes nothing.
  EXPECT_EQ(applyGameHint(pl.p, "r6", "milan"), "milan");
  EXPECT_EQ(pl.saves, 2);

  // The user changed b in the game: its record goes, the file stays.
  writeFile(b, "[ONLINE]\nDataCenterHint=mine\n");
  // A region without a value puts back what was written.
  EXPECT_EQ(applyGameHint(pl.p, "r6", "amsterdam"), "");
  EXPECT_EQ(readFile(a), "[ONLINE]\r\nDataCenterHint=default\r\n");
  // The value "mine" no longer equals the recorded "gamelift/eu-south-1", so it counts as the
  // user's own choice and is kept.
  EXPECT_EQ(readFile(b), "[ONLINE]\nDataCenterHint=mine\n");
  EXPECT_TRUE(pl.hints.empty());
  EXPECT_TRUE(pl.logged("game setting put back"));

  EXPECT_EQ(applyGameHint(pl.p, "other", "paris"), "");
}

// An empty old value is put back as "default"; the added section and key are not taken out again.
// The record of the other game must survive the restore.
TEST(Hints, EmptyFileGetsOffOnRestoreAndOtherGamesStay) {
  Place pl;
  std::string a = pl.file("acc");
  writeFile(a, "");
  pl.hints.push_back(HintWrite{"cs2", "/x", "", "y"});
  ASSERT_EQ(applyGameHint(pl.p, "r6", "dubai"), "dubai");
  restoreGameHints(pl.p, "r6");
  EXPECT_EQ(readFile(a), "[ONLINE]\nDataCenterHint=default\n");
  ASSERT_EQ(pl.hints.size(), 1u);
  EXPECT_EQ(pl.hints[0].Game, "cs2");
}

// With the records full, a file whose old value could not be recorded is
// left as it is; one already recorded still takes the new value.
TEST(Hints, AFileIsWrittenOnlyWhenItsRecordCanBeKept) {
  Place pl;
  std::string a = pl.file("acc1"), b = pl.file("acc2");
  writeFile(a, "[ONLINE]\nDataCenterHint=default\n");
  ASSERT_EQ(applyGameHint(pl.p, "r6", "paris"), "paris");
  writeFile(b, "[ONLINE]\nDataCenterHint=default\n");
  // Starts from the one record already there, so the list ends at exactly kMaxHints entries, with
  // the record of the first file still among them.
  for (std::size_t i = pl.hints.size(); i < kMaxHints; ++i) pl.hints.push_back(HintWrite{"cs2", Cat("/g/", i), "", "y"});
  // The call still reports the city because one of the two files took it.
  EXPECT_EQ(applyGameHint(pl.p, "r6", "milan"), "milan");
  EXPECT_EQ(readFile(a), "[ONLINE]\nDataCenterHint=gamelift/eu-south-1\n");
  EXPECT_EQ(readFile(b), "[ONLINE]\nDataCenterHint=default\n");
  EXPECT_EQ(pl.hints.size(), kMaxHints);
  EXPECT_TRUE(pl.logged("game setting: no room to record it"));

  // An old value too long to record, or one that could not be put back as
  // it stands, leaves the file as it is.
  for (const std::string& old : {std::string(kMaxValueBytes + 1, 'x'), std::string("my value")}) {
    // A new Place for each value starts without records, so the refusal comes from the old value
    // and not from a full list. "my value" has a blank, which setINI would not accept when putting
    // it back.
    Place other;
    std::string c = other.file("acc3");
    const std::string text = "[ONLINE]\nDataCenterHint=" + old + "\n";
    writeFile(c, text);
    EXPECT_EQ(applyGameHint(other.p, "r6", "paris"), "");
    EXPECT_EQ(readFile(c), text);
    EXPECT_TRUE(other.hints.empty());
  }
}

TEST(Hints, NoFileOfTheGame) {
  Place pl;
  EXPECT_EQ(applyGameHint(pl.p, "r6", "paris"), "");
  EXPECT_TRUE(pl.hints.empty());
  EXPECT_TRUE(pl.logged("game setting: no file of the game"));
}

TEST(Hints, RecordsOutsideTheGamesPlaceAreRefused) {
  Place pl;
  TempDir outside;
  std::string victim = outside.Path() + "/victim.ini";
  // The files hold the very value the records claim was written, so the comparison that spares a
  // user's own change would not stop the put back; the path check has to.
  const std::string content = "[ONLINE]\nDataCenterHint=gamelift/eu-west-3\n";
  writeFile(victim, content);
  // A file under Documents but not where the game keeps its settings.
  std::string stray = pl.docs.Path() + "/My Games/victim.ini";
  writeFile(stray, content);
  const std::string bad[] = {
      victim,
      stray,
      pl.docs.Path() + "/My Games/Rainbow Six - Siege/../victim.ini",
      pl.docs.Path() + "/My Games/Rainbow Six - Siege/a/../../victim.ini",
      "relative/GameSettings.ini",
  };
  for (const auto& path : bad) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(checkHintPath(pl.docs.Path(), gameHints().at("r6"), path));
    pl.hints.push_back(HintWrite{"r6", path, "was", "gamelift/eu-west-3"});
  }
  restoreGameHints(pl.p, "r6");
  EXPECT_EQ(readFile(victim), content);
  EXPECT_EQ(readFile(stray), content);
  EXPECT_TRUE(pl.hints.empty());
  EXPECT_TRUE(pl.logged("game setting: record refused"));
}

TEST(Hints, SymbolicLinksAreRefused) {
  Place pl;
  TempDir outside;
  // The name matches the game's settings file, so the linked folder made below looks like an
  // ordinary account folder with a file in it.
  std::string victim = outside.Path() + "/GameSettings.ini";
  const std::string content = "[ONLINE]\nDataCenterHint=default\n";
  writeFile(victim, content);
  fs::create_directories(pl.docs.Path() + "/My Games/Rainbow Six - Siege/acc");
  // The settings file itself a link, and an account folder that is a link.
  fs::create_symlink(victim, pl.file("acc"));
  fs::create_directory_symlink(outside.Path(), pl.docs.Path() + "/My Games/Rainbow Six - Siege/linked");

  EXPECT_EQ(applyGameHint(pl.p, "r6", "paris"), "");
  EXPECT_EQ(readFile(victim), content);
  EXPECT_TRUE(pl.hints.empty());
  EXPECT_TRUE(pl.logged("symbolic link"));

  // A record through the linked folder is refused at the put back too.
  writeFile(victim, "[ONLINE]\nDataCenterHint=x\n");
  // The record's written value "x" matches the file, leaving the link as the reason for the
  // refusal.
  pl.hints.push_back(HintWrite{"r6", pl.file("linked"), "was", "x"});
  restoreGameHints(pl.p, "r6");
  EXPECT_EQ(readFile(victim), "[ONLINE]\nDataCenterHint=x\n");
  EXPECT_TRUE(pl.hints.empty());
}

// Known city names take the ending that follows "в", and others such as "Париж" come back
// unchanged. With the flag true the kind becomes "warn" and a sentence about restarting is put in
// front of the same note.
TEST(Hints, Event) {
  EXPECT_EQ(cityIn("Франкфурт"), "Франкфурте");
  EXPECT_EQ(cityIn("Санкт-Петербург"), "Санкт-Петербурге");
  EXPECT_EQ(cityIn("Париж"), "Париж");
  const std::string note =
      "Город записан в настройки самой игры: Rainbow Six Siege ищет матчи только в Москве. Ничего не закрываем: "
      "если матч найдётся в другом городе (в отряде город выбирает лидер), он тоже пойдёт через Velmo.";
  HintEvent info = hintEvent("Rainbow Six Siege", "Москва", false);
  EXPECT_EQ(info.kind, "info");
  EXPECT_EQ(info.text, "Сервер матча: Москва");
  EXPECT_EQ(info.note, note);
  HintEvent warn = hintEvent("Rainbow Six Siege", "Москва", true);
  EXPECT_EQ(warn.kind, "warn");
  EXPECT_EQ(warn.text, "Перезапустите игру — сервер матча: Москва");
  EXPECT_EQ(warn.note,
            "Rainbow Six Siege читает эту настройку при запуске, а игра уже открыта: до перезапуска город она "
            "выбирает сама. " + note);
}

}  // namespace
}  // namespace velmo::desktop
