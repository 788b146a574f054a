#include <gtest/gtest.h>

#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "gamelog/patterns.h"
#include "gamelog/valorant.h"

namespace velmo::gamelog {
namespace {

using namespace std::chrono;

std::string Pair(std::string_view city, int n, int ping) {
  return Cat("aresriot.aws-euc1-prod.eu-gp-", city, "-", n, "=", ping);
}

WallTime Utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  auto since = sys_days(year_month_day{year(y), month(mo), day(d)}).time_since_epoch() + hours(h) + minutes(mi) + seconds(s);
  return WallTime(duration_cast<WallTime::duration>(since));
}

Servers Parse(const std::string& text) {
  std::istringstream in(text);
  return ParseValorant(in);
}

std::vector<std::string> Cities(const Servers& s) {
  std::vector<std::string> out;
  for (const auto& x : s.List) out.push_back(x.City);
  return out;
}

std::vector<std::int64_t> Pings(const Servers& s) {
  std::vector<std::int64_t> out;
  for (const auto& x : s.List) out.push_back(x.Ping);
  return out;
}

const std::string kStamp = "[2026.12.15-10.11.12:345][  7]";

TEST(ParseValorant, Table) {
  struct Case {
    const char* name;
    std::string log;
    std::vector<std::string> cities;
    std::vector<std::int64_t> pings;
    WallTime at;
    std::string entry;
  } cases[] = {
      {"one list",
       kStamp + "LogShooter: Ping " + Pair("paris", 1, 30) + " " + Pair("stockholm", 1, 50) + "\n",
       {"Париж", "Стокгольм"}, {30, 50}, Utc(2026, 12, 15, 10, 11, 12), ""},
      {"a code twice gets numbers, once none",
       Pair("frankfurt", 1, 20) + "," + Pair("frankfurt", 2, 21) + "," + Pair("warsaw", 1, 40) + "\n",
       {"Франкфурт 1", "Франкфурт 2", "Варшава"}, {20, 21, 40}, {}, ""},
      {"unknown code", Pair("zurich", 1, 9) + " " + Pair("moscow", 3, 10) + "\n", {"Zurich", "Москва"}, {9, 10}, {}, ""},
      {"one pair is no list", Pair("paris", 1, 30) + " " + Pair("london", 1, 31) + "\n" + Pair("tokyo", 1, 5) + "\n",
       {"Париж", "Лондон"}, {30, 31}, {}, ""},
      {"the last list wins",
       Pair("paris", 1, 30) + " " + Pair("london", 1, 31) + "\n" + Pair("tokyo", 1, 5) + Pair("seoul", 1, 6) + "\n",
       {"Токио", "Сеул"}, {5, 6}, {}, ""},
      {"stable sort by ping",
       Pair("oregon", 1, 35) + " " + Pair("ohio", 1, 12) + " " + Pair("texas", 1, 12) + "\n",
       {"Огайо", "Техас", "Орегон"}, {12, 12, 35}, {}, ""},
      {"travel line sets only the entry",
       Pair("paris", 1, 30) + " " + Pair("london", 1, 31) + "\n" + kStamp + "Beginning travel to 1.2.3.4:7000 " +
           Pair("miami", 1, 1) + " " + Pair("dubai", 1, 2) + "\n",
       {"Париж", "Лондон"}, {30, 31}, {}, "1.2.3.4:7000"},
      {"the last travel wins",
       "Beginning travel to 1.2.3.4:7000\n" + Pair("paris", 1, 30) + " " + Pair("london", 1, 31) +
           "\nx Beginning travel to 1234.1.1.1:1 Beginning travel to 10.0.0.200:7123 y\n",
       {"Париж", "Лондон"}, {30, 31}, {}, "10.0.0.200:7123"},
      {"a list without stamp keeps the earlier time",
       kStamp + Pair("paris", 1, 30) + " " + Pair("london", 1, 31) + "\n" + Pair("tokyo", 1, 5) + Pair("seoul", 1, 6) +
           "\n",
       {"Токио", "Сеул"}, {5, 6}, Utc(2026, 12, 15, 10, 11, 12), ""},
      {"an impossible date keeps the earlier time",
       kStamp + Pair("paris", 1, 30) + " " + Pair("london", 1, 31) + "\n[2026.02.30-10.11.12:1]" +
           Pair("tokyo", 1, 5) + Pair("seoul", 1, 6) + "\n[2026.02.28-24.00.00:1]" + Pair("tokyo", 1, 5) +
           Pair("seoul", 1, 6) + "\n",
       {"Токио", "Сеул"}, {5, 6}, Utc(2026, 12, 15, 10, 11, 12), ""},
      {"CRLF and no final line feed", "\r\n" + Pair("sydney", 1, 7) + " " + Pair("mumbai", 1, 8) + "\r",
       {"Сидней", "Мумбаи"}, {7, 8}, {}, ""},
      {"not quite a pair",
       "aresriot.x.y-gp-london-1=\naresriot..y-gp-paris-1=3 aresriot.x.y-gp-Paris-1=3 aresriot.x.y-gp-paris1=3\n"
       "aresriot.a-b.c1-gp-riyadh-04=0019aresriot.q.r-gp-bahrain-2=7\n",
       {"Бахрейн", "Эр-Рияд"}, {7, 19}, {}, ""},
      {"empty", "", {}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    Servers s = Parse(c.log);
    EXPECT_EQ(Cities(s), c.cities) << c.name;
    EXPECT_EQ(Pings(s), c.pings) << c.name;
    EXPECT_EQ(s.At, c.at) << c.name;
    EXPECT_EQ(s.Entry, c.entry) << c.name;
  }
}

TEST(ParseValorant, IdsAreTheWholeFirstGroup) {
  Servers s = Parse("xaresriot.aws-apne1-prod.ap-gp-tokyo-1=44;aresriot.aws-apne2-prod.ap-gp-seoul-2=61\n");
  ASSERT_EQ(s.List.size(), 2u);
  EXPECT_EQ(s.List[0].ID, "aresriot.aws-apne1-prod.ap-gp-tokyo-1");
  EXPECT_EQ(s.List[1].ID, "aresriot.aws-apne2-prod.ap-gp-seoul-2");
  EXPECT_EQ(ToJSON(s.List[0]), R"({"id":"aresriot.aws-apne1-prod.ap-gp-tokyo-1","city":"Токио","ping":44})");
}

TEST(ParseValorant, LongLines) {
  std::string list = Pair("paris", 1, 30) + " " + Pair("london", 1, 31);
  // A line of exactly the bound is read, its pairs at its far end.
  std::string at_bound = std::string(kMaxLine - list.size(), 'a') + list;
  ASSERT_EQ(at_bound.size(), kMaxLine);
  Servers s = Parse(at_bound + "\n");
  EXPECT_EQ(Cities(s), (std::vector<std::string>{"Париж", "Лондон"}));

  // A byte more ends the reading: the list after it is never seen, the one
  // before it stands.
  std::string over = std::string(kMaxLine + 1, 'x');
  EXPECT_TRUE(Parse(over + "\n" + list + "\n").List.empty());
  s = Parse(Pair("tokyo", 1, 5) + Pair("seoul", 1, 6) + "\n" + over + "\n" + list + "\n");
  EXPECT_EQ(Cities(s), (std::vector<std::string>{"Токио", "Сеул"}));
  // The same without a line feed after the long line.
  EXPECT_TRUE(Parse(over).List.empty());

  // Megabytes of near-matches stay one pass.
  std::string tricky;
  while (tricky.size() < kMaxLine - 64) tricky += "aresriot.aresriot.x-gp-";
  s = Parse(tricky + "\n" + list + "\n");
  EXPECT_EQ(s.List.size(), 2u);
}

TEST(ParseValorant, HugePingSaturates) {
  Servers s = Parse(Pair("paris", 1, 1) + " aresriot.a.b-gp-london-1=99999999999999999999999\n");
  ASSERT_EQ(s.List.size(), 2u);
  EXPECT_EQ(s.List[1].Ping, INT64_MAX);
}

TEST(LineStamp, Times) {
  EXPECT_EQ(LineStamp("[2024.02.29-23.59.59:0]x"), Utc(2024, 2, 29, 23, 59, 59));
  EXPECT_FALSE(LineStamp("[2023.02.29-23.59.59:0]"));
  EXPECT_FALSE(LineStamp("[2024.13.01-00.00.00:0]"));
  EXPECT_FALSE(LineStamp("[2024.01.01-00.60.00:0]"));
  EXPECT_FALSE(LineStamp("[2024.01.01-00.00.00:]"));
  EXPECT_FALSE(LineStamp("[2024.01.01-00.00.00]"));
  EXPECT_FALSE(LineStamp(" [2024.01.01-00.00.00:1]"));
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / Cat("gamelog-", getpid(), "-", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "ShooterGame.log").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& text, const std::string& path = "") {
    std::ofstream(path.empty() ? path_ : path, std::ios::binary | std::ios::trunc) << text;
  }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(LogFile, Results) {
  auto r = ValorantAt(path_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNoLog(r.error()));
  EXPECT_EQ(r.error().Text(), "the game has no log here");

  Write("no list here\n" + Pair("paris", 1, 30) + "\n");
  r = ValorantAt(path_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNoLog(r.error()));

  Write(Pair("paris", 1, 30) + " " + Pair("london", 1, 31) + "\nBeginning travel to 9.9.9.9:1\n");
  r = ValorantAt(path_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->List.size(), 2u);
  EXPECT_EQ(r->Entry, "9.9.9.9:1");

  // A folder in the log's place: read as nothing.
  r = ValorantAt(dir_.string());
  ASSERT_FALSE(r);
  // A log that cannot be opened for another reason: not "no log". (Windows
  // file modes have no unreadable file.)
#ifndef _WIN32
  if (geteuid() != 0) {
    std::filesystem::permissions(path_, std::filesystem::perms::none);
    r = ValorantAt(path_);
    ASSERT_FALSE(r);
    EXPECT_FALSE(IsNoLog(r.error()));
  }
  // A name too long for the file system (Windows reports it as not found).
  r = ValorantAt((dir_ / std::string(300, 'n')).string());
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsNoLog(r.error())) << r.error().Text();
#endif
}

// A log longer than one piece of reading is read to its end; a FIFO in its
// place is refused at once (the guard opens its other end if the read waits
// on it, so that the test fails instead of hanging).
TEST_F(LogFile, ReadToTheEndAndNeverWaits) {
  std::string line(1000, 'z');
  std::string big;
  while (big.size() < (3u << 20) + 12345) big += line + "\n";
  Write(big + Pair("paris", 1, 30) + " " + Pair("london", 1, 31) + "\n" + line);
  auto r = ValorantAt(path_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Cities(*r), (std::vector<std::string>{"Париж", "Лондон"}));

#ifndef _WIN32
  std::string fifo = (dir_ / "fifo.log").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = std::async(std::launch::async, [&] { return ValorantAt(fifo); });
  bool ended = f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!ended) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  r = f.get();
  EXPECT_TRUE(ended) << "the read waited on a FIFO";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), Errc::Invalid) << r.error().Text();
#endif
}
#ifndef _WIN32
// What stands in the log's place never holds the caller: a FIFO without a
// writer and a link to an endless device are refused, and a log that grows
// while it is read ends where it stood when opened. Each read runs on a
// thread of its own, so that one that never returns fails the test instead
// of hanging it.
TEST_F(LogFile, NeverWaitsOnWhatStandsInItsPlace) {
  auto readWithin = [](const std::string& path) -> std::optional<Result<Servers>> {
    auto done = std::make_shared<std::promise<Result<Servers>>>();
    auto got = done->get_future();
    std::thread([path, done] { done->set_value(ValorantAt(path)); }).detach();
    if (got.wait_for(seconds(20)) != std::future_status::ready) return std::nullopt;
    return got.get();
  };
  std::string fifo = (dir_ / "fifo.log").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = readWithin(fifo);
  if (!r) {
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the stuck reader go
    if (w >= 0) ::close(w);
  }
  ASSERT_TRUE(r) << "a FIFO held the read";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Code(), Errc::Invalid) << r->error().Text();

  std::filesystem::create_symlink("/dev/urandom", dir_ / "endless.log");
  r = readWithin((dir_ / "endless.log").string());
  ASSERT_TRUE(r) << "an endless device held the read";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Code(), Errc::Invalid) << r->error().Text();

  // The game writes its log faster than it can be read, for as long as the read lasts.
  std::string line = Pair("paris", 1, 30) + " " + Pair("london", 1, 31) + "\n";
  std::string block;
  while (block.size() < (1u << 20)) block += line;
  Write(block);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    while (!stop) out.write(block.data(), static_cast<std::streamsize>(block.size())).flush();
  });
  r = readWithin(path_);
  stop = true;
  writer.join();
  ASSERT_TRUE(r) << "a growing log held the read";
  ASSERT_TRUE(*r) << (*r).error().Text();
  EXPECT_EQ(Cities(**r), (std::vector<std::string>{"Париж", "Лондон"}));
}
#endif

void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

void UnsetEnv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// A log longer than the bound is read from its tail: its last list and
// travel line decide, and a line the bound cuts is not read as a line.
TEST_F(LogFile, ALongLogIsReadFromItsTail) {
  const std::string old = Pair("paris", 1, 30) + " " + Pair("london", 1, 31) + "\nBeginning travel to 1.1.1.1:1\n";
  const std::string last = Pair("tokyo", 1, 5) + " " + Pair("seoul", 1, 6) + " " + Pair("sydney", 1, 7);
  const std::string filler = std::string(999, 'z') + "\n";
  std::string head = old;
  while (head.size() < (3u << 20)) head += filler;
  const std::string tail = "\nBeginning travel to 2.2.2.2:2\n" + filler;
  Write(head + last + tail);
  const std::uint64_t from = head.size();  // where the last list line begins
  const std::uint64_t size = head.size() + last.size() + tail.size();
  struct Case {
    const char* name;
    std::uint64_t bound;
    std::vector<std::string> cities;  // none: no list
    std::string entry;
  } cases[] = {
      {"the whole log", size, {"Токио", "Сеул", "Сидней"}, "2.2.2.2:2"},
      {"a tail that begins with the list line", size - from, {"Токио", "Сеул", "Сидней"}, "2.2.2.2:2"},
      {"a tail that cuts the list line", size - from - 1, {}, "2.2.2.2:2"},
      {"a tail that cuts the travel line", tail.size() - 2, {}, ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<LogStream> log;
    auto f = OpenLog(path_, c.bound);
    ASSERT_TRUE(f) << f.error().Text();
    Servers got = ParseValorant(**f);
    EXPECT_EQ(Cities(got), c.cities) << c.name;
    EXPECT_EQ(got.Entry, c.entry) << c.name;
    EXPECT_FALSE((*f)->replaced()) << c.name;
  }
  auto r = ValorantAt(path_, size - from);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Entry, "2.2.2.2:2");
}

// A log far longer than a game writes in a session is still read whole: its
// only list line and its travel line, at its start, decide.
TEST_F(LogFile, ALongLogIsReadWhole) {
  const std::string filler = std::string(999, 'z') + "\n";
  std::string block;
  while (block.size() < (1u << 20)) block += filler;
  {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << Pair("paris", 1, 30) << " " << Pair("london", 1, 31) << "\nBeginning travel to 1.1.1.1:1\n";
    for (int i = 0; i < 300; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  auto r = ValorantAt(path_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Cities(*r), (std::vector<std::string>{"Париж", "Лондон"}));
  EXPECT_EQ(r->Entry, "1.1.1.1:1");
}

// A log replaced while it is read: the reading ends where the first file
// was left and says so, and nothing of the second file is read.
TEST_F(LogFile, AReplacedLogIsNotReadOn) {
  Write(std::string(3u << 20, 'a'));
  auto f = OpenLog(path_);
  ASSERT_TRUE(f) << f.error().Text();
  std::string buf(1u << 20, '\0');
  (*f)->read(buf.data(), static_cast<std::streamsize>(buf.size()));
  ASSERT_EQ((*f)->gcount(), static_cast<std::streamsize>(buf.size()));
  std::string tmp = path_ + ".new";
  Write(std::string(3u << 20, 'b'), tmp);
  std::error_code ec;
  std::filesystem::rename(tmp, path_, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string rest;
  while (**f) {
    (*f)->read(buf.data(), static_cast<std::streamsize>(buf.size()));
    rest.append(buf.data(), static_cast<std::size_t>((*f)->gcount()));
  }
  EXPECT_EQ(rest.find('b'), std::string::npos);
  EXPECT_LE(rest.size(), 2u << 20);
  EXPECT_TRUE((*f)->replaced());
  EXPECT_TRUE((*f)->bad() || (*f)->eof());
}

TEST_F(LogFile, PathFromEnvironment) {
  const char* old = std::getenv("LOCALAPPDATA");
  std::string saved = old ? old : "";
  SetEnv("LOCALAPPDATA", dir_.string());
  std::filesystem::create_directories(dir_ / "VALORANT" / "Saved" / "Logs");
  EXPECT_EQ(ValorantLog(), (dir_ / "VALORANT/Saved/Logs/ShooterGame.log").make_preferred().string());
  Write(Pair("paris", 1, 30) + " " + Pair("london", 1, 31) + "\n", ValorantLog());
  EXPECT_TRUE(Valorant());
  UnsetEnv("LOCALAPPDATA");
  EXPECT_EQ(ValorantLog(), std::filesystem::path("VALORANT/Saved/Logs/ShooterGame.log").make_preferred().string());
  if (old) SetEnv("LOCALAPPDATA", saved);
}

// The game appends to its log, truncates it and replaces it while we read:
// every read gives one of the lists written, or no log, and never fails
// otherwise.
TEST_F(LogFile, ChangesWhileRead) {
  std::string a = Pair("paris", 1, 30) + " " + Pair("london", 1, 31) + "\n";
  std::string b = Pair("tokyo", 1, 5) + " " + Pair("seoul", 1, 6) + "\n";
  std::string filler(200000, 'z');
  Write(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::string tmp = path_ + ".new";
    for (int i = 0; !stop; ++i) {
      switch (i % 3) {
        case 0: {  // grows
          std::ofstream(path_, std::ios::binary | std::ios::app) << filler << "\n" << (i % 2 ? a : b);
          break;
        }
        case 1:  // truncated in place
          std::filesystem::resize_file(path_, std::filesystem::file_size(path_) / 2);
          break;
        case 2:  // replaced
        {
          Write(filler + "\n" + a + b.substr(0, b.size() / 2), tmp);
          std::error_code ec;
          std::filesystem::rename(tmp, path_, ec);
          if (ec) {
            // Windows does not replace a file that is open, even with delete
            // sharing; the game then moves the old log away first, which
            // the reader's sharing must allow.
            std::string away = Cat(path_, ".", i);
            std::filesystem::rename(path_, away, ec);
            EXPECT_FALSE(ec) << ec.message();
            std::filesystem::rename(tmp, path_, ec);
            EXPECT_FALSE(ec) << ec.message();
          }
          break;
        }
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto r = ValorantAt(path_);
    if (!r) {
      EXPECT_TRUE(IsNoLog(r.error())) << r.error().Text();
      continue;
    }
    auto c = Cities(*r);
    EXPECT_TRUE(c == (std::vector<std::string>{"Париж", "Лондон"}) || c == (std::vector<std::string>{"Токио", "Сеул"}))
        << c.size();
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace velmo::gamelog
