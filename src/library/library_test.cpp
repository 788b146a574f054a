/*
 * Tests the library scan from the VDF parser up to catalogue matching. The file-based tests build
 * a fixture folder with Tree and run one source, or the whole Scan, over it; the registry tests
 * fill a MemoryRegistry in place of the system's. Results are compared as whole Game values and in
 * order, so a change in sorting or path spelling shows up as a failure. Most tables pair an input
 * with the exact text or entry it must give.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <fstream>
#include <functional>

#include "library/files.h"
#include "library/library.h"
#include "library/sources.h"
#include "library/unicode.h"
#include "library/vdf.h"

namespace velmo::library {
namespace {

namespace fs = std::filesystem;

// Owns a fixture folder under the system's temporary one for the length of a test. Write fills it,
// and the destructor removes it with everything in it, so paths taken from a Tree are of no use
// after its scope ends.
class Tree {
 public:
  Tree() {
    // A folder of our own: the process id and a counter make it unique.
    static std::atomic<int> n{0};
    root_ = fs::temp_directory_path() / ("library-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    // Process ids are reused, so a folder left by an earlier run that was killed may have this
    // very name; its files would otherwise turn up in the listings.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~Tree() {
    // With an error code the removal does not throw; an exception leaving a destructor would end
    // the whole test program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path Write(const fs::path& rel, std::string_view text) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // Binary mode keeps "\r\n" and odd bytes as given. The stream is a temporary, so the file is
    // flushed and closed at the end of this statement and a scan may read it straight away.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Builds the text of an app manifest. The values go in without escaping, so a quote or backslash
// in an argument would change the structure of the file.
std::string Manifest(std::string_view id, std::string_view name, std::string_view dir) {
  return Cat("\"AppState\"\n{\n\t\"appid\"\t\t\"", id, "\"\n\t\"name\"\t\t\"", name, "\"\n\t\"installdir\"\t\t\"", dir,
             "\"\n}\n");
}

// ---- KeyValues ----

TEST(VDF, Parses) {
  // The key is written "a" and looked up as "A": look-ups do not regard case. The line comment
  // between the two entries must vanish without taking the next line along.
  auto t = parseVDF("\"a\" \"b\" // note\n\"c\" { \"d\" \"e\" }");
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_EQ(t->kids.size(), 2u);
  EXPECT_EQ(t->str("A"), "b");
  ASSERT_EQ(t->children("c").size(), 1u);
  EXPECT_EQ(str(t->child("c"), "d"), "e");
  EXPECT_EQ(str(nullptr, "d"), "");

  // The raw strings hold what stands in the file: there x\\y has two backslashes and the value has
  // one. Further rules covered are that "//" inside a bare word is no comment, that quoted braces
  // are text, and that bytes which are not UTF-8 pass through unchanged.
  struct Case {
    std::string in, key, val;
  } cases[] = {
      {R"("k" "x\\y")", "k", "x\\y"},
      {R"("k" "say \"hi\"\n\tz")", "k", "say \"hi\"\n\tz"},
      {R"(k bare//word)", "k", "bare//word"},
      {R"("k" "{}")", "k", "{}"},
      {"k v // trailing comment without line feed", "k", "v"},
      {"\"k\" \"\xff\xfe\x01\"", "k", "\xff\xfe\x01"},
  };
  for (const auto& c : cases) {
    auto r = parseVDF(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->str(c.key), c.val) << c.in;
  }
  // Duplicate keys are all kept; look-ups take the first.
  auto d = parseVDF("a 1 A 2");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kids.size(), 2u);
  EXPECT_EQ(d->str("a"), "1");
}

// Every block's children, in file order, also where a nested block ends
// between siblings and where escapes shorten a string in the middle of the
// text; the tree outlives a move of its document.
TEST(VDF, NestedBlocksKeepTheirChildren) {
  auto t = parseVDF(R"(a { b 1 c { d "2\\" e { } f "x\"y" } g 3 } h { i 4 } j "\t5")");
  ASSERT_TRUE(t) << t.error().Text();
  // The move comes before any look-up, so every check below reads the tree through its new owner.
  VDF doc = std::move(*t);
  // key=value or key{children...}, depth first.
  std::function<std::string(const vdf&)> dump = [&](const vdf& n) {
    std::string out;
    for (const auto& k : n.kids) {
      out += std::string(k.key);
      // A key with an empty value would print like an empty block, as in "e{}"; the sample text
      // therefore has no empty values.
      if (k.kids.empty() && !k.val.empty()) out += "=" + std::string(k.val);
      else out += "{" + dump(k) + "}";
      out += " ";
    }
    return out;
  };
  EXPECT_EQ(dump(doc), "a{b=1 c{d=2\\ e{} f=x\"y } g=3 } h{i=4 } j=\t5 ");
  // The three are b, c and g; the entries inside c are not counted.
  EXPECT_EQ(doc.children("A").size(), 3u);
  EXPECT_EQ(str(doc.child("a")->child("c"), "f"), "x\"y");
}

// A file is parsed again only when its bytes change; what a scan no longer
// reads is forgotten.
TEST(VDF, CacheParsesAFileOnce) {
  VDFCache cache;
  auto a = cache.Parse("/x/a.acf", "k { v 1 }");
  ASSERT_TRUE(a);
  auto again = cache.Parse("/x/a.acf", "k { v 1 }");
  ASSERT_TRUE(again);
  // The same pointer means the first tree was handed back, not an equal one built anew.
  EXPECT_EQ(a->get(), again->get());
  auto other = cache.Parse("/x/b.acf", "k { v 1 }");  // the same bytes under another path
  ASSERT_TRUE(other);
  EXPECT_NE(a->get(), other->get());
  auto changed = cache.Parse("/x/a.acf", "k { v 2 }");
  ASSERT_TRUE(changed);
  EXPECT_NE(a->get(), changed->get());
  EXPECT_EQ(str((*changed)->child("k"), "v"), "2");
  EXPECT_EQ(str((*a)->child("k"), "v"), "1");  // a tree handed out stays whole
  EXPECT_FALSE(cache.Parse("/x/c.acf", "k {"));
  // The two are the latest tree of a.acf and that of b.acf: the changed text replaced the old
  // tree, and the failed parse of c.acf left nothing behind.
  EXPECT_EQ(cache.Size(), 2u);
  // Both files were asked for before this sweep, so it drops neither and only starts a new round.
  // In that round just a.acf is parsed, which is why the second sweep leaves one tree.
  cache.Sweep();
  ASSERT_TRUE(cache.Parse("/x/a.acf", "k { v 2 }"));
  cache.Sweep();  // b was not asked for since the last sweep
  EXPECT_EQ(cache.Size(), 1u);

  // Through Scan: the trees are kept, a changed file is read anew, and a
  // file gone is forgotten by the next scan.
  Tree t;
  t.Write("Steam/steamapps/appmanifest_730.acf", Manifest("730", "Counter-Strike 2", "cs"));
  t.Write("Steam/steamapps/appmanifest_570.acf", Manifest("570", "Dota 2", "dota"));
  VDFCache scans;
  Places places{.SteamRoots = {t.root() / "Steam"}, .Parsed = &scans};
  ScanResult first = Scan(places);
  ASSERT_EQ(first.Games.size(), 2u);
  EXPECT_EQ(scans.Size(), 2u);
  // One manifest changes and the other disappears between the scans, so the second scan has to
  // parse anew and to forget in the same run.
  t.Write("Steam/steamapps/appmanifest_570.acf", Manifest("570", "Dota 2 Renamed", "dota"));
  fs::remove(t.root() / "Steam/steamapps/appmanifest_730.acf");
  ScanResult second = Scan(places);
  ASSERT_EQ(second.Games.size(), 1u);
  EXPECT_EQ(second.Games[0].Name, "Dota 2 Renamed");
  EXPECT_EQ(scans.Size(), 1u);
}

// Offsets in the messages count from one: in "a b {" the brace has index 4 and is reported at
// offset 5.
TEST(VDF, Errors) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"\"a\" \"b", "unterminated string"},
      {"\"a\" \"b\\", "unterminated string"},
      {"a { b c", "unexpected end of input"},
      {"}", "unexpected \"}\" at offset 1"},
      {"a b {", "unexpected \"{\" at offset 5"},
      {"a { { } }", "unexpected \"{\" at offset 5"},
      {"a b \"c\"", "key \"c\" has no value"},
      {"a { b }", "unexpected \"}\" after key \"b\""},
  };
  for (const auto& c : cases) {
    auto r = parseVDF(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.err) << c.in;
  }
  // Deep nesting is refused without running out of stack, and so is junk.
  std::string deep;
  // Far more levels than a parser calling itself for each block could be trusted to survive; the
  // depth limit has to stop it early.
  for (int i = 0; i < 100000; ++i) deep += "a {";
  EXPECT_FALSE(parseVDF(deep));
  std::string ok;
  // Exactly kMaxVDFDepth nested blocks are still accepted, which pins the limit from the permitted
  // side.
  for (int i = 0; i < kMaxVDFDepth; ++i) ok += "a {";
  ok += "k v";
  for (int i = 0; i < kMaxVDFDepth; ++i) ok += "}";
  EXPECT_TRUE(parseVDF(ok));
  std::string junk;
  // Since 131 is odd, each run of 256 bytes holds every byte value once, in a mixed but repeatable
  // order.
  for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 131 + 7) % 256));
  // Bytes of every value, braces and quotes among them, are refused where
  // the structure first breaks.
  auto j = parseVDF(junk);
  ASSERT_FALSE(j);
  // The byte at index 124 is (124 * 131 + 7) % 256 = 123, the code of "{"; counted from one, that
  // is offset 125.
  EXPECT_EQ(j.error().Text(), "unexpected \"{\" at offset 125");
}

// ---- Steam ----

TEST(Steam, LibrariesOnceManifestsAndTools) {
  Tree t;
  fs::path root = t.root() / "Steam";
  fs::path lib2 = t.root() / "Lib2";
  // The newer layout: each numbered block holds a "path". The plain "contentstatsid" value beside
  // the blocks must not be taken for a library.
  t.Write("Steam/steamapps/libraryfolders.vdf",
          Cat("\"libraryfolders\" { \"contentstatsid\" \"123\" \"0\" { \"path\" \"", root.string(), "\" }"
              " \"1\" { \"path\" \"", lib2.string(), "\" } }"));
  // The older layout, and the same library again.
  t.Write("Steam/config/libraryfolders.vdf", Cat("\"LibraryFolders\" { \"1\" \"", lib2.string(), "\" \"2\" \"",
                                                  (t.root() / "missing").string(), "\" }"));
  t.Write("Steam/steamapps/appmanifest_730.acf", Manifest("730", "Counter-Strike 2", "Counter-Strike Global Offensive"));
  // This entry and the next are well-formed manifests of Steam tools; they must be left out of the
  // games without a log line.
  t.Write("Steam/steamapps/appmanifest_228980.acf", Manifest("228980", "Steamworks Common Redistributables", "x"));
  t.Write("Steam/steamapps/appmanifest_1.acf", Manifest("1", "Steamworks SDK", "x"));
  t.Write("Steam/steamapps/appmanifest_2.acf", "\"AppState\" { \"appid\" ");  // broken: skipped
  // The empty install folder name must give an empty Dir, not the path of the "common" folder
  // itself.
  t.Write("Lib2/steamapps/appmanifest_570.acf", Manifest("570", "Dota 2", ""));
  // A link to the first library is the same library.
  fs::create_directory_symlink(root, t.root() / "SteamLink");

  MemorySink* sink = nullptr;
  auto s = std::make_shared<MemorySink>();
  sink = s.get();
  // The link and its target are both given as roots, with a root that does not exist after them.
  // Without resolving links, Counter-Strike 2 would be found twice.
  Found f = scanSteam({t.root() / "SteamLink", root, t.root() / "nothing"}, false, Logger(s, Level::Debug));
  ASSERT_TRUE(f.err.Empty()) << f.err.Text();
  ASSERT_EQ(f.games.size(), 2u);
  // The path goes through SteamLink because that root came first: folders are compared in resolved
  // form but reported as they were given.
  EXPECT_EQ(f.games[0], (Game{"steam", "730", "Counter-Strike 2",
                              ((t.root() / "SteamLink" / "steamapps" / "common" / "Counter-Strike Global Offensive").string()), ""}));
  EXPECT_EQ(f.games[1], (Game{"steam", "570", "Dota 2", "", ""}));
  // The one line is for the broken manifest; neither the missing root nor the missing library is
  // logged.
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find("launcher file skipped"), std::string::npos);
}

// A broken manifest costs one game, but a broken library list costs the whole source: the good
// manifest of 730 beside it is not reported either.
TEST(Steam, BrokenLibraryFileDiscardsAll) {
  Tree t;
  t.Write("Steam/steamapps/appmanifest_730.acf", Manifest("730", "Counter-Strike 2", "cs"));
  fs::path bad = t.Write("Steam/config/libraryfolders.vdf", "\"libraryfolders\" { \"0\" {");
  Found f = scanSteam({t.root() / "Steam"}, false, Logger());
  EXPECT_TRUE(f.games.empty());
  // The message begins with the file's path; make_preferred gives it the separators of the system
  // the test runs on.
  EXPECT_EQ(f.err.Text(), Cat(bad.make_preferred().string(), ": unexpected end of input"));
  // An oversize file is refused before it is read.
  t.Write("Steam/config/libraryfolders.vdf", std::string(kMaxFile + 1, 'a'));
  f = scanSteam({t.root() / "Steam"}, false, Logger());
  EXPECT_TRUE(f.games.empty());
  EXPECT_FALSE(f.err.Empty());
}

#ifndef _WIN32
// A FIFO in a launcher file's place is refused at once, never waited on. If
// the scan blocks on one anyway, the guard opens its other end after a while
// so that the test ends (and fails) instead of hanging.
TEST(Steam, FifosAreNotWaitedOn) {
  Tree t;
  t.Write("Steam/steamapps/appmanifest_730.acf", Manifest("730", "Counter-Strike 2", "cs"));
  fs::path manifest = t.root() / "Steam/steamapps/appmanifest_9.acf";
  // Only the path is named here. The FIFO is made after the first scan, so that the two cases are
  // tested one at a time.
  fs::path libs = t.root() / "Steam/steamapps/libraryfolders.vdf";
  ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
  // Runs the scan; true when it ended before the guard had to step in.
  Found got;
  // The scan runs on a thread of its own so that this one can watch the clock. The result goes
  // into got, and the lambda returns whether the scan ended within five seconds.
  auto scan = [&] {
    auto f = std::async(std::launch::async, [&] { return scanSteam({t.root() / "Steam"}, false, Logger()); });
    bool ended = f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The guard repeats until the scan ends, since a scan freed from one FIFO may block on the
    // next.
    while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      for (const fs::path& fifo : {manifest, libs}) {
        // With O_NONBLOCK a write-only open of a FIFO fails at once when nobody is reading, so the
        // guard cannot hang itself. When a reader is waiting, the open releases it and the close
        // lets it see the end of the file.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    got = f.get();
    return ended;
  };

  EXPECT_TRUE(scan()) << "a manifest FIFO blocked the scan";
  EXPECT_TRUE(got.err.Empty()) << got.err.Text();
  ASSERT_EQ(got.games.size(), 1u);  // the FIFO is skipped, the real manifest stays
  EXPECT_EQ(got.games[0].ID, "730");

  ASSERT_EQ(::mkfifo(libs.c_str(), 0600), 0);
  EXPECT_TRUE(scan()) << "a library list FIFO blocked the scan";
  // Unlike a manifest, a library list that cannot be read is an error of the source.
  EXPECT_FALSE(got.err.Empty());
}
#endif

// With an empty registry only the fixed folder is left. A "SteamPath" value comes before it, with
// its slashes turned into backslashes.
TEST(Steam, Roots) {
  MemoryRegistry reg;
  EXPECT_EQ(SteamRoots(&reg), std::vector<fs::path>{pathOf("C:\\Program Files (x86)\\Steam")});
  reg.Set(Hive::CurrentUser, View::Bits64, "Software\\Valve\\Steam", "SteamPath", "d:/games/steam");
  EXPECT_EQ(SteamRoots(&reg), (std::vector<fs::path>{pathOf("d:\\games\\steam"), pathOf("C:\\Program Files (x86)\\Steam")}));
}

// ---- Epic and Riot ----

TEST(Epic, Manifests) {
  Tree t;
  const std::string dir = "Epic/EpicGamesLauncher/Data/Manifests/";
  t.Write(dir + "a.item", R"({"DisplayName":"Fortnite","AppName":"Fortnite","InstallLocation":"C:\\Games\\Fortnite",
    "LaunchExecutable":"FortniteGame/Binaries/Win64/FortniteLauncher.exe","AppCategories":["public","games"],"bIsIncompleteInstall":false})");
  // This manifest and the next two must give no game: one is an incomplete install, one has an
  // empty AppName, and one has categories without "games".
  t.Write(dir + "b.item", R"({"DisplayName":"Half","AppName":"Half","bIsIncompleteInstall":true})");
  t.Write(dir + "c.item", R"({"DisplayName":"Nameless","AppName":""})");
  t.Write(dir + "d.item", R"({"DisplayName":"Plugin","AppName":"Plug","AppCategories":["plugins"]})");
  // No categories at all is not a reason to leave the game out, and without a LaunchExecutable its
  // Exe stays empty.
  t.Write(dir + "e.item", R"({"DisplayName":"Rocket League","AppName":"Sugar","InstallLocation":"D:\\RL"})");
  t.Write(dir + "notes.txt", "not a manifest");
  Found f = scanEpic(t.root(), Logger());
  ASSERT_TRUE(f.err.Empty()) << f.err.Text();
  ASSERT_EQ(f.games.size(), 2u);
  // Exe is the install folder joined with the launch path, whose forward slashes have become
  // backslashes.
  EXPECT_EQ(f.games[0], (Game{"epic", "Fortnite", "Fortnite", "C:\\Games\\Fortnite",
                              "C:\\Games\\Fortnite\\FortniteGame\\Binaries\\Win64\\FortniteLauncher.exe"}));
  EXPECT_EQ(f.games[1], (Game{"epic", "Sugar", "Rocket League", "D:\\RL", ""}));

  // A broken manifest stops the scan; what came before it stays.
  std::string deep(100000, '[');
  // The name f.item sorts after the others, so both games have been collected by the time it
  // fails. The brackets, 100000 deep, must be refused by the depth check.
  t.Write(dir + "f.item", deep);
  f = scanEpic(t.root(), Logger());
  EXPECT_EQ(f.games.size(), 2u);
  EXPECT_TRUE(f.err.Text().starts_with("f.item: json: ")) << f.err.Text();
  t.Write(dir + "f.item", "\x89PNG\r\n\x1a\n\x00\x01 junk");
  f = scanEpic(t.root(), Logger());
  EXPECT_EQ(f.games.size(), 2u);
  EXPECT_TRUE(f.err.Text().starts_with("f.item: ")) << f.err.Text();
}

TEST(Riot, ProductSettings) {
  Tree t;
  // The key stands twice and the later line counts. Its indentation, the quotes, the trailing
  // space and the carriage return must all be gone from the folder.
  t.Write("Riot Games/Metadata/valorant.live/valorant.live.product_settings.yaml",
          "product_install_full_path: \"C:/old\"\n  product_install_full_path:  'C:/Riot Games/VALORANT/live' \r\nother: x\n");
  // The settings of the Riot client itself must not be listed as a game.
  t.Write("Riot Games/Metadata/riot_client/riot_client.product_settings.yaml", "product_install_full_path: C:/rc\n");
  t.Write("Riot Games/Metadata/zz/newgame.live.product_settings.yaml", "nothing: here\n");
  Found f = scanRiot(t.root());
  ASSERT_TRUE(f.err.Empty()) << f.err.Text();
  ASSERT_EQ(f.games.size(), 2u);
  // The id is the part of the file name before ".live". VALORANT gets its proper spelling, while
  // the unknown newgame below is named by its id and is kept although it has no install path.
  EXPECT_EQ(f.games[0], (Game{"riot", "valorant", "VALORANT", "C:/Riot Games/VALORANT/live", ""}));
  EXPECT_EQ(f.games[1], (Game{"riot", "newgame", "newgame", "", ""}));
}

// ---- registry ----

TEST(Registry, Sources) {
  MemoryRegistry reg;
  const std::string gog = "SOFTWARE\\GOG.com\\Games";
  const std::string ubi = "SOFTWARE\\Ubisoft\\Launcher\\Installs";
  const std::string un = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  for (View v : {View::Bits32, View::Bits64}) {  // the same game in both views
    reg.Set(Hive::LocalMachine, v, gog + "\\1207658924", "gameName", "The Witcher");
    reg.Set(Hive::LocalMachine, v, gog + "\\1207658924", "path", "C:\\GOG\\Witcher");
    reg.Set(Hive::LocalMachine, v, gog + "\\1207658924", "exe", "C:\\GOG\\Witcher\\witcher.exe");
  }
  // A game key without values gives no game, and no error either.
  reg.Touch(Hive::LocalMachine, View::Bits32, gog + "\\empty");
  // This source has no name value, so the name is the last folder of the path: "Rainbow Six Siege"
  // once the trailing slashes are cut. The "///" of the next key leaves no name, so that key is
  // passed over.
  reg.Set(Hive::LocalMachine, View::Bits32, ubi + "\\635", "InstallDir", "C:/Ubisoft/Rainbow Six Siege//");
  reg.Set(Hive::LocalMachine, View::Bits32, ubi + "\\636", "InstallDir", "///");
  reg.Set(Hive::LocalMachine, View::Bits32, ubi + "\\637", "InstallDir", "C:/Ubisoft/Hidden");
  // A subkey that may not be read costs only itself; Errors must still be empty after the scan.
  reg.Deny(Hive::LocalMachine, View::Bits32, ubi + "\\637");
  // The publisher decides the store of an uninstall entry. The EA app carries the same publisher
  // as its games and has to be left out by its name.
  reg.Set(Hive::LocalMachine, View::Bits64, un + "\\ea1", "Publisher", "Electronic Arts");
  reg.Set(Hive::LocalMachine, View::Bits64, un + "\\ea1", "DisplayName", "EA app");
  reg.Set(Hive::LocalMachine, View::Bits64, un + "\\ea2", "Publisher", "Electronic Arts");
  reg.Set(Hive::LocalMachine, View::Bits64, un + "\\ea2", "DisplayName", "Apex Legends");
  reg.Set(Hive::LocalMachine, View::Bits64, un + "\\ea2", "InstallLocation", "C:\\EA\\Apex");
  reg.Set(Hive::LocalMachine, View::Bits64, un + "\\ow", "Publisher", "Blizzard Entertainment");
  reg.Set(Hive::LocalMachine, View::Bits64, un + "\\ow", "DisplayName", "Overwatch");
  reg.Set(Hive::LocalMachine, View::Bits64, un + "\\x", "Publisher", "Someone Else");
  reg.Set(Hive::LocalMachine, View::Bits64, un + "\\x", "DisplayName", "Editor");

  // With no Steam roots and no ProgramData the file sources find nothing, so all the results come
  // from the registry.
  ScanResult r = Scan(Places{.Reg = &reg});
  EXPECT_TRUE(r.Errors.empty());
  std::vector<Game> want = {
      {"ea", "ea2", "Apex Legends", "C:\\EA\\Apex", ""},
      {"battlenet", "ow", "Overwatch", "", ""},
      {"ubisoft", "635", "Rainbow Six Siege", "C:\\Ubisoft\\Rainbow Six Siege", ""},
      {"gog", "1207658924", "The Witcher", "C:\\GOG\\Witcher", "C:\\GOG\\Witcher\\witcher.exe"},
  };
  // The order is that of the lower-cased names: apex, overwatch, rainbow, the witcher. The GOG
  // game was in both views and appears once.
  EXPECT_EQ(r.Games, want);
}

TEST(Scan, DedupeKeepsFirstOfEqualStoreAndID) {
  std::vector<Game> g = {
      {"steam", "2", "beta", "", ""}, {"epic", "1", "Alpha", "", ""}, {"steam", "1", "alpha", "", ""},
      {"steam", "2", "Beta", "x", ""}, {"steam", "3", "Zed", "", ""}, {"steam", "3", "Another", "", ""},
  };
  // Sorted, the list is Alpha, alpha, Another, beta, Beta, Zed. Only the two betas are neighbours
  // with equal store and id, so six entries become five.
  dedupe(g);
  ASSERT_EQ(g.size(), 5u);
  EXPECT_EQ(g[0].Name, "Alpha");
  EXPECT_EQ(g[1].Store, "steam");
  EXPECT_EQ(g[2].Name, "Another");
  EXPECT_EQ(g[3].ID, "2");
  EXPECT_EQ(g[4].Name, "Zed");  // same store and id as Another, but not next to it
}

// ---- matching ----

TEST(Match, Rules) {
  // The entries overlap on purpose: "first" and "second" both claim Steam id 100, and the name of
  // "sym" holds no letter or digit.
  std::vector<apitypes::GameSummary> cat = {
      {.ID = "cs2", .Name = "Counter-Strike 2", .Kind = "game", .Processes = {{"windows", {"cs2.exe"}}}},
      {.ID = "first", .Name = "First", .Stores = {{"steam", {"100"}}}, .Learned = true},
      {.ID = "second", .Name = "Second", .Stores = {{"steam", {"100", "200"}}}},
      {.ID = "apex", .Name = "Apex", .Aliases = {"Apex Legends™"}, .Kind = "game"},
      {.ID = "sym", .Name = "™"},
      {.ID = "witcher", .Name = "Ведьмак 3: Дикая Охота"},
  };
  // The cases follow the three tests in turn. Id 100 under "epic" must not match, as ids count per
  // store; CS2.EXE matches by file name whatever the case; "C:\\" has no file name to compare.
  // Both spellings of the Witcher name normalise to the same Cyrillic letters with the 3 between
  // them.
  struct Case {
    Game g;
    std::string rule;
  } cases[] = {
      {{"steam", "100", "whatever", "", ""}, "first"},
      {{"steam", "200", "whatever", "", ""}, "second"},
      {{"epic", "100", "whatever", "", ""}, ""},
      {{"epic", "x", "Global Offensive", "", "C:\\Games\\CS\\CS2.EXE"}, "cs2"},
      {{"gog", "1", "COUNTER strike-2", "", ""}, "cs2"},
      {{"ea", "1", "APEX LEGENDS", "", ""}, "apex"},
      {{"gog", "2", "ВЕДЬМАК 3 — дикая охота", "", ""}, "witcher"},
      {{"gog", "3", "®", "", ""}, ""},
      {{"gog", "4", "Unknown", "", "C:\\"}, ""},
  };
  std::vector<Game> games;
  for (const auto& c : cases) games.push_back(c.g);
  auto m = MatchRules(games, cat);
  ASSERT_EQ(m.size(), games.size());
  // The index ties each result to its game: a game without a match still takes its place, with an
  // empty rule.
  for (std::size_t i = 0; i < m.size(); ++i) {
    EXPECT_EQ(m[i].Rule, cases[i].rule) << cases[i].g.Name;
    EXPECT_EQ(m[i].Game, cases[i].g);
  }
  EXPECT_TRUE(m[0].Learned);
  EXPECT_EQ(m[3].Kind, "game");
  EXPECT_EQ(normalize("Counter-Strike 2"), "counterstrike2");
  // The empty dir, exe and kind are left out, and the game's own keys stand beside the match's,
  // not in a nested object.
  EXPECT_EQ(ToJSON(m[0]), R"({"store":"steam","id":"100","name":"whatever","rule":"first","learned":true})");
  EXPECT_EQ(ToJSON(m[7]), R"({"store":"gog","id":"3","name":"®"})");
}

// ---- Unicode ----

TEST(Unicode, UpperAndLowerCaseAreEachOthersInverse) {
  int cased = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not characters and have no case, so they are passed over.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Letters whose lower or upper case has another partner.
    const bool lowerOnly = c == 0x130 || c == 0x1E9E;                          // İ, ẞ
    // For example, ς and σ share the capital Σ, which goes back to σ, so the round trip from ς
    // cannot end where it began.
    const bool upperOnly = c == 0xB5 || c == 0x131 || c == 0x17F || c == 0x3C2;  // µ, ı, ſ, ς
    if (toLower(c) != c && !lowerOnly) {
      ++cased;
      EXPECT_EQ(toUpper(toLower(c)), c) << std::hex << static_cast<std::uint32_t>(c);
    }
    if (toUpper(c) != c && !upperOnly) {
      EXPECT_EQ(toLower(toUpper(c)), c) << std::hex << static_cast<std::uint32_t>(c);
    }
  }
  EXPECT_GT(cased, 500);  // the scripts of the tables, not just ASCII
  // The ß stays because its upper case is not a single letter, and the stray byte \xff, which is
  // not UTF-8, comes through as it is.
  EXPECT_EQ(upperUTF8("ελληνικό łódź ведьмак ß \xff"), "ΕΛΛΗΝΙΚΌ ŁÓDŹ ВЕДЬМАК ß \xff");
  EXPECT_TRUE(equalFold("ИГРА.exe", "игра.EXE"));
  EXPECT_TRUE(equalFold("ΣΊΣΥΦΟΣ.exe", "σίσυφοσ.exe"));
  EXPECT_FALSE(equalFold("игра.exe", "игры.exe"));
}

TEST(Unicode, CharsAndHash) {
  // The four characters take one, two, three and four bytes, so each length of a UTF-8 sequence is
  // covered.
  EXPECT_EQ(utf8Chars("aЖ€😀"), (std::vector<std::string>{"a", "Ж", "€", "😀"}));
  // The lead byte of a two-byte character at the end of the text is returned as an element of its
  // own, not dropped.
  EXPECT_EQ(utf8Chars("a\xd0"), (std::vector<std::string>{"a", "\xd0"}));  // cut short
  EXPECT_TRUE(utf8Chars("").empty());
  // The published FNV-1a test values.
  EXPECT_EQ(fnv1a(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a("foobar"), 0xbf9cf968u);
}

}  // namespace
}  // namespace velmo::library
