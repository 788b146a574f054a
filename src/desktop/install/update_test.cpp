/*
 * Tests the self-update from version comparison up to the page operations. The pure functions and
 * the file swap are tried on their own, the swap both on real files and on in-memory ones that can
 * refuse a rename or be cut off before a chosen step. The later tests run a real Updater against a
 * loopback server: UpdateServer publishes a manifest, a program and a signature made with a fresh
 * key, and FakePlatform records what is swapped, saved or started. A successful check has to come
 * before an apply, since ApplyUpdate works from the release that the check stored.
 */
#include "desktop/install/update.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "desktop/core/operations.h"
#include "desktop/install/swap.h"
#include "desktop/install/update_ops.h"
#include "desktop/install/swaptest.h"
#include "desktop/core/testutil.h"
#include "desktop/core/uierror.h"
#include "fakeservice/fakeservice.h"

namespace velmo::desktop {
namespace {

using fakeservice::Answer;
using fakeservice::FakeService;
using testutil::CutOff;
using testutil::MemFiles;
using testutil::TempDir;

// A file that cannot be opened reads as an empty string, so a missing program fails the comparison
// with its expected bytes instead of throwing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A signing key of the tests, made afresh for each run.
class TestKey {
 public:
  TestKey() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key_);
    EVP_PKEY_CTX_free(c);
  }
  ~TestKey() { EVP_PKEY_free(key_); }
  std::string Public() const {
    std::uint8_t raw[32];
    std::size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &n);
    return Base64Encode(std::span<const std::uint8_t>(raw, n));
  }
  std::vector<std::uint8_t> Sign(std::string_view data) const {
    std::vector<std::uint8_t> sig(64);
    std::size_t n = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // No digest is named: Ed25519 hashes the message itself, and OpenSSL signs it in one call over
    // the whole data. The result is 64 bytes, or 88 characters once in Base64.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, sig.data(), &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    return sig;
  }
  std::string SignText(std::string_view data) const { return Base64Encode(Sign(data)); }

 private:
  EVP_PKEY* key_ = nullptr;
};

TEST(Update, NewerComparesDottedNumbers) {
  // Parts are compared as numbers, so 1.13.10 beats 1.13.1 and 0.9.99 does not beat 1. A part that
  // is missing or no number counts as 0: "1.x.5" reads as 1.0.5 and beats 1.0.4, "1..2" reads as
  // 1.0.2, and "1.-1" ties with 1.0. A plus sign is accepted, so "1.+2" reads as 1.2.
  struct Case {
    const char *a, *b;
    bool newer;
  } cases[] = {
      {"1.13.1", "1.13.1", false}, {"1.13.10", "1.13.1", true}, {"2", "1.13.1", true},
      {"1.13", "1.13.1", false},   {"1.2", "1.2.0", false},     {"1.2.0", "1.2", false},
      {"1.x.5", "1.0.4", true},    {"1.-1", "1.0", false},      {"1.+2", "1.1", true},
      {"", "0", false},            {"1..2", "1.0.1", true},     {"0.9.99", "1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(Update, OnlyPlainDottedNumbersNameFiles) {
  // Stricter than Newer, which still reads "1..2" and "1.+2" as numbers: a version that names a
  // file may hold no sign, blank, empty part or folder mark.
  for (const char* ok : {"1", "1.13.1", "2026.12.15.3"}) EXPECT_TRUE(DottedVersion(ok)) << ok;
  for (const char* bad : {"", ".", "1.", ".1", "1..2", "2.0/../../x", "1.2 ", "-1", "+1", "1.2\\x", "1.a",
                          "1.2\n", "../../../etc/passwd"})
    EXPECT_FALSE(DottedVersion(bad)) << Quote(bad);
  EXPECT_FALSE(DottedVersion(std::string(65, '1')));
}

TEST(Update, SignatureOfAnyBuiltInKeyAndOnlyOverTheWholeFile) {
  TestKey first, second;
  std::string file = "the executable's bytes";
  auto sig = second.Sign(file);
  // A key that is not 32 bytes is skipped; the second key accepts.
  std::vector<std::string> keys = {"AAAA", first.Public(), second.Public()};
  EXPECT_TRUE(VerifySignature(file, sig, keys));
  EXPECT_FALSE(VerifySignature(file, sig, {first.Public()}));
  // A byte added at the end or missing at the start breaks the match, as does a signature of 63
  // bytes or one with a single bit flipped.
  EXPECT_FALSE(VerifySignature(file + "!", sig, keys));
  EXPECT_FALSE(VerifySignature(file.substr(1), sig, keys));
  auto shortSig = sig;
  shortSig.pop_back();
  EXPECT_FALSE(VerifySignature(file, shortSig, keys));
  auto bent = sig;
  bent[10] ^= 1;
  EXPECT_FALSE(VerifySignature(file, bent, keys));
  // The built-in keys are well-formed keys that do not accept a test file.
  for (const auto& k : ReleaseKeys()) {
    auto raw = Base64Decode(k);
    ASSERT_TRUE(raw && raw->size() == 32) << k;
  }
  EXPECT_FALSE(VerifySignature(file, sig, ReleaseKeys()));
}

TEST(Update, ViewsOmitEmptyFields) {
  // got, total and step, like current and available, are written even at their defaults; the other
  // fields appear only when set, so a reader takes an absent one as empty.
  EXPECT_EQ(EncodeUpdateProgress({}), R"({"got":0,"total":0,"step":""})");
  EXPECT_EQ(EncodeUpdateView({.Current = "1.13.1"}), R"({"current":"1.13.1","available":false})");
  UpdateView v{"1.13.1", true, "1.14", {"Новое: карта"}, 1.5, "15.12.2026", true};
  EXPECT_EQ(EncodeUpdateView(v),
            R"({"current":"1.13.1","available":true,"version":"1.14","notes":["Новое: карта"],"size_mb":1.5,)"
            R"("date":"15.12.2026","required":true})");
}

// ---- the file swap ----

TEST(Swap, DisplacedNamesInBase36) {
  EXPECT_EQ(DisplacedName("/o/velmo", 0), "/o/velmo.0.old");
  // 36 * 36 + 35 is 1331: one 1296, no 36s and 35 ones, which gives the digits 1, 0 and z.
  EXPECT_EQ(DisplacedName("/o/velmo", 36 * 36 + 35), "/o/velmo.10z.old");
  EXPECT_EQ(NewName("/o/velmo"), "/o/velmo.new");
}

TEST(Swap, ReplacesTheRunningExecutable) {
  TempDir dir;
  std::string exe = dir.Path() + "/velmo";
  // A real program has to be running from the path, because Linux refuses to write into an
  // executable in use but allows a rename over its name; the swap must take the second way.
  std::filesystem::copy_file("/bin/sleep", exe);
  char* argv[] = {exe.data(), const_cast<char*>("30"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, nullptr), 0);
  auto fs = NewLinuxSwapFiles();
  auto swapped = SwapExe(*fs, exe, "#!/bin/sh\necho new\n");
  ASSERT_TRUE(swapped) << swapped.error().Text();
  EXPECT_EQ(*swapped, Swapped::InPlace);
  EXPECT_EQ(ReadAll(exe), "#!/bin/sh\necho new\n");
  struct stat st{};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  int olds = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) {
    EXPECT_NE(e.path().extension(), ".new");
    if (e.path().extension() == ".old") ++olds;
  }
  EXPECT_EQ(olds, 0);  // one rename over it: the running copy keeps its own file
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the old copy keeps running";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(Swap, AFailedSwapLeavesTheOldProgramAndNoNewFile) {
  // In one rename: ten tries (a sleep after each), then ".new" is removed
  // and the old file stays.
  MemFiles f2;
  f2.renamesOverRunning = true;
  f2.files["/v"] = "old";
  f2.stuck = {"/v"};
  EXPECT_FALSE(SwapExe(f2, "/v", "new"));
  EXPECT_EQ(f2.files, (std::map<std::string, std::string>{{"/v", "old"}}));
  EXPECT_EQ(f2.sleeps, 10);

  // Staged: the old program stays at the path while the new one waits
  // beside it; its completion, refused while the old one still runs, is
  // tried ten times and leaves the old program in place.
  MemFiles f3;
  f3.files["/v"] = "old";
  f3.busy = {"/v"};
  auto staged = SwapExe(f3, "/v", "new");
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(*staged, Swapped::Staged);
  EXPECT_EQ(f3.files, (std::map<std::string, std::string>{{"/v", "old"}, {"/v.new", "new"}}));
  // Staging writes ".new" and renames nothing, so the ten sleeps counted below all belong to
  // CompleteSwap's tries.
  EXPECT_EQ(f3.renames, 0);
  auto early = CompleteSwap(f3, "/v");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Code(), Errc::Permission);
  EXPECT_EQ(f3.files.at("/v"), "old");
  EXPECT_EQ(f3.sleeps, 10);
  // Once the old program has ended, one rename puts the new one in its place.
  f3.busy.clear();
  ASSERT_TRUE(CompleteSwap(f3, "/v"));
  EXPECT_EQ(f3.files, (std::map<std::string, std::string>{{"/v", "new"}}));

  // ReplaceFile: a file in use is moved aside first; without one, the new
  // file simply takes the name.
  MemFiles f4;
  f4.files["/w"] = "old";
  ASSERT_TRUE(ReplaceFile(f4, "/w", "new"));
  EXPECT_EQ(f4.files, (std::map<std::string, std::string>{{"/w", "new"}}));
}

TEST(Swap, AKillBetweenAnyTwoStepsLeavesAProgramAtThePath) {
  // The real files, the swap in a child killed before each of its steps in
  // turn; the last round runs to the end.
  for (int stop = 0;; ++stop) {
    TempDir dir;
    const std::string exe = dir.Path() + "/velmo";
    std::ofstream(exe) << "old program";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit, so it runs no destructors of objects copied from the parent, such
    // as TempDir, and no exit handlers of the test program. A failed swap shows as status 1.
    if (child == 0) {
      auto files = NewLinuxSwapFiles();
      CutOff cut(*files, stop, [] { ::raise(SIGKILL); });
      ::_exit(SwapExe(cut, exe, "new program") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string now = ReadAll(exe);
    EXPECT_TRUE(now == "old program" || now == "new program") << "killed before step " << stop << ": " << now;
    // A killed child does not count as exited, so the loop goes on with one step more allowed. The
    // first normal exit means that stop was past the last step, and ends the loop.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(now, "new program");
      EXPECT_GE(stop, 2);  // a write and a rename at least
      break;
    }
  }
}

TEST(Swap, AStagedSwapNeverLeavesThePathWithoutAProgram) {
  // Where a running file cannot be renamed over, the swap and its
  // completion are cut off before each of their steps in turn: the path
  // holds the old program or the new one at every cut, with no repair.
  for (int stop = 0;; ++stop) {
    MemFiles files;
    files.files["/d/v"] = "old";
    files.busy = {"/d/v"};
    // The exception stands for the kill: it leaves SwapExe or CompleteSwap at the chosen step, and
    // the map keeps what was done until then. Both calls go through the same CutOff, so the count
    // of steps runs on from one to the other.
    CutOff cut(files, stop, [] { throw std::runtime_error("killed"); });
    bool done = false;
    try {
      if (SwapExe(cut, "/d/v", "new")) {
        files.busy.clear();  // the old program has ended
        done = CompleteSwap(cut, "/d/v").has_value();
      }
    } catch (const std::runtime_error&) {
    }
    // Checked with count first, because operator[] in the next line would insert an empty entry
    // for a missing path.
    ASSERT_TRUE(files.files.count("/d/v")) << "cut before step " << stop;
    EXPECT_TRUE(files.files["/d/v"] == "old" || files.files["/d/v"] == "new") << "cut before step " << stop;
    if (done) {
      EXPECT_EQ(files.files, (std::map<std::string, std::string>{{"/d/v", "new"}}));
      break;
    }
  }
}

TEST(Swap, AReplaceCutOffMidwayIsPutRightAtTheNextStart) {
  // A file that cannot be renamed over is moved aside first; a cut between
  // the two renames leaves no file at the path until RestoreSwap puts the
  // new one there.
  for (int stop = 0;; ++stop) {
    MemFiles files;
    files.files["/d/v"] = "old";
    // An older displaced copy lies there from the start; were it restored in place of the newer
    // files, the content would be "older" and the check below would fail.
    files.files["/d/v.1.old"] = "older";
    files.busy = {"/d/v"};
    CutOff cut(files, stop, [] { throw std::runtime_error("killed"); });
    bool done = false;
    try {
      done = ReplaceFile(cut, "/d/v", "new").has_value();
    } catch (const std::runtime_error&) {
    }
    std::vector<std::string> siblings;
    for (const auto& [path, _] : files.files) siblings.push_back(path);
    auto restored = RestoreSwap(files, "/d/v", siblings);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(files.files["/d/v"] == "old" || files.files["/d/v"] == "new") << "cut before step " << stop;
    if (done) {
      EXPECT_FALSE(*restored);
      EXPECT_EQ(files.files["/d/v"], "new");
      break;
    }
  }
  // Without a ".new", the newest displaced copy comes back.
  MemFiles files;
  files.files = {{"/d/v.zz.old", "newest"}, {"/d/v.z9.old", "newer"}, {"/d/v.1.old", "old"}, {"/d/v.x.old.txt", "?"}};
  // The names order by their base-36 number: zz is 1295, z9 is 1269 and 1 is 1, so zz is the
  // newest. It comes second in the list, so position does not decide. "/d/v.x.old.txt" does not
  // end in ".old" and is passed over.
  ASSERT_TRUE(RestoreSwap(files, "/d/v", {"/d/v.1.old", "/d/v.zz.old", "/d/v.z9.old", "/d/v.x.old.txt"}));
  EXPECT_EQ(files.files["/d/v"], "newest");
  // A file in place is left alone.
  auto kept = RestoreSwap(files, "/d/v", {"/d/v", "/d/v.new"});
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
}

// ---- the update against a loopback server ----

// The installed copy: a real file swapped with the real swap.
class FakePlatform : public UpdatePlatform {
 public:
  explicit FakePlatform(std::string exe) : exe(std::move(exe)) {}
  std::string exe;
  bool installed = true;
  bool staged = false;      // the swap stages the new version instead
  bool startFails = false;  // the new version cannot be started
  std::mutex mu;
  std::vector<std::string> calls;
  std::string setupBytes;
  bool RunningInstalled() override { return installed; }
  Result<Swapped> SwapUpdate(std::string_view bytes, const std::string& version) override {
    note("swap " + version);
    // Only the answer is given, with no ".new" written: the test that sets it looks at what the
    // Updater reports, not at files.
    if (staged) return Swapped::Staged;
    return SwapExe(*NewLinuxSwapFiles(), exe, bytes);
  }
  Result<void> StartNewVersion() override {
    note("start new");
    if (startFails) return Fail(Errc::IO, "start: refused");
    return {};
  }
  Result<std::string> SaveSetup(std::string_view bytes, const std::string& version) override {
    note("save " + version);
    setupBytes = std::string(bytes);
    return std::string("/setup");
  }
  Result<void> StartUpdater(const std::string& setup) override {
    note("updater " + setup);
    return {};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }

 private:
  void note(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
};

// Collects the log text so that tests can search it. Write and Text both lock, so a line may be
// logged on another thread while a test reads.
class Records : public Sink {
 public:
  void Write(std::string_view r) override {
    std::lock_guard lk(mu);
    text += r;
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeService::Start();
    ASSERT_TRUE(s);
    svc = std::move(*s);
    exe = dir.Path() + "/velmo";
    std::ofstream(exe) << "installed 1.13.1";
    platform = std::make_shared<FakePlatform>(exe);
    // Three pieces and a bit: progress is seen several times.
    std::string filler(3 * kPieceSize + 123, 'x');
    // Every 97th byte is overwritten, so that pieces lost or joined in the wrong order would show
    // when the result is compared.
    for (std::size_t i = 0; i < filler.size(); i += 97) filler[i] = static_cast<char>(i);
    release = testutil::ProgramCarrying("1.14.0", filler);
    Publish(R"({"version":"1.14.0","date":"15.12.2026","notes":["Новое: карта"],"required":true,)"
            R"("file":"Velmo-1.14.0.exe","size":)" + std::to_string(release.size()) + "}",
            release, key.SignText(release));
  }

  void Publish(const std::string& manifest, const std::string& file, const std::string& sig) {
    svc->Script("GET", "/download/latest.json", Answer{.body = manifest});
    svc->Script("GET", "/download/Velmo-1.14.0.exe", Answer{.body = file, .content_type = "application/octet-stream"});
    svc->Script("GET", "/download/Velmo-1.14.0.exe.sig", Answer{.body = sig, .content_type = "text/plain"});
  }

  std::unique_ptr<Updater> Make(std::function<void(UpdaterOptions&)> change = nullptr) {
    UpdaterOptions o;
    o.Version = "1.13.1";
    o.Base = svc->URL() + "/download/";
    // The test key stands second, so a release signed with it passes only after a built-in key has
    // refused it.
    o.Keys = {ReleaseKeys()[0], key.Public()};
    o.platform = platform;
    o.log = Logger(records, Level::Debug);
    o.QuitDelay = std::chrono::milliseconds(1);
    // Counts instead of ending the program. The lambda refers to the fixture, and the Updater is
    // made in the test body, so it is destroyed, along with any pending quit, before the fixture
    // is.
    o.quit = [this] { quits++; };
    if (change) change(o);
    return std::make_unique<Updater>(std::move(o));
  }

  // Checks, applies and gives the page's rejection text ("" on success).
  std::string CheckAndApply(Updater& u, ContextPtr ctx = Context::Background()) {
    // The check runs on a context of its own: a cancelled or ending ctx reaches just the download
    // and installation.
    auto v = u.CheckUpdate(Context::Background());
    EXPECT_TRUE(v.Available);
    auto r = u.ApplyUpdate(ctx);
    return r ? std::string() : RejectionText(r.error());
  }

  // The folder may hold the program alone, so a leftover ".new" or ".old" fails here too, and an
  // empty call list means that the platform was not asked to swap, save or start.
  void ExpectUntouched() {
    EXPECT_EQ(ReadAll(exe), "installed 1.13.1");
    EXPECT_TRUE(platform->Calls().empty());
    for (auto& e : std::filesystem::directory_iterator(dir.Path())) EXPECT_EQ(e.path().filename(), "velmo");
  }

  TempDir dir;
  std::unique_ptr<FakeService> svc;
  TestKey key;
  std::string exe, release;
  std::shared_ptr<FakePlatform> platform;
  std::shared_ptr<Records> records = std::make_shared<Records>();
  std::atomic<int> quits{0};
};

TEST_F(UpdateServer, CheckTellsWhatIsNewer) {
  auto u = Make();
  EXPECT_EQ(EncodeUpdateProgress(u->UpdateStatus()), R"({"got":0,"total":0,"step":""})");
  EXPECT_EQ(RejectionText(u->ApplyUpdate(Context::Background()).error()), "no_update|Обновлений нет");

  auto v = u->CheckUpdate(Context::Background());
  EXPECT_TRUE(v.Available);
  EXPECT_EQ(v.Current, "1.13.1");
  EXPECT_EQ(v.Version, "1.14.0");
  EXPECT_TRUE(v.Required);
  EXPECT_DOUBLE_EQ(v.SizeMB, static_cast<double>(release.size()) / 1048576.0);
  EXPECT_NE(records->Text().find("update available"), std::string::npos);
  auto req = svc->Last();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->query.rfind("t=", 0), 0u) << req->query;
  EXPECT_FALSE(req->has_token);

  // None of these offers an update: 1.13 reads as 1.13.0 and is older than 1.13.1, version 2
  // without a file gives nothing to download, and the 65536 d's alone fill the manifest limit, so
  // the text around them goes over it.
  struct Case {
    std::string name;
    Answer answer;
  } cases[] = {
      {"same version", Answer{.body = R"({"version":"1.13.1","file":"a.exe"})"}},
      {"older", Answer{.body = R"({"version":"1.13","file":"a.exe"})"}},
      {"no file", Answer{.body = R"({"version":"2"})"}},
      {"404", Answer{.status = 404, .body = "{}"}},
      {"not JSON", Answer{.body = "<html>"}},
      {"manifest over 64 KiB", Answer{.body = R"({"version":"2","file":"a.exe","date":")" + std::string(65536, 'd') + "\"}"}},
  };
  for (auto& c : cases) {
    svc->Script("GET", "/download/latest.json", c.answer);
    EXPECT_FALSE(u->CheckUpdate(Context::Background()).Available) << c.name;
  }
  EXPECT_NE(records->Text().find("update check"), std::string::npos);
  EXPECT_NE(records->Text().find("HTTP 404"), std::string::npos);
  EXPECT_NE(records->Text().find(kTooLarge), std::string::npos);
  // A check that finds nothing keeps the release found before.
  auto r = u->ApplyUpdate(Context::Background());
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ReadAll(exe), release);
}

TEST_F(UpdateServer, InstalledCopyReplacesItselfAndStartsTheNewOne) {
  auto u = Make();
  ASSERT_EQ(CheckAndApply(*u), "");
  EXPECT_EQ(ReadAll(exe), release);
  EXPECT_EQ(platform->Calls(), (std::vector<std::string>{"swap 1.14.0", "start new"}));
  auto p = u->UpdateStatus();
  // The step stays at "install" after success, with got and total both at the full size; there is
  // no separate step for being done.
  EXPECT_EQ(p.Step, "install");
  EXPECT_EQ(p.Got, static_cast<std::int64_t>(release.size()));
  EXPECT_EQ(p.Total, static_cast<std::int64_t>(release.size()));
  // quit comes from a thread of its own after QuitDelay, so the test polls for it, at most 500
  // times 10 ms or about 5 seconds.
  for (int i = 0; i < 500 && quits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(quits, 1);
}

// A new version that cannot be started: one swapped in place is installed
// and the user is told to start the program again; a staged one is gone
// again, so nothing was installed.
TEST_F(UpdateServer, ANewVersionThatDoesNotStartIsToldForWhatItIs) {
  platform->startFails = true;
  auto u = Make();
  EXPECT_EQ(CheckAndApply(*u).rfind(Cat("update_failed|", texts::kUpdateNotStarted), 0), 0u);
  // The same Updater can apply again after a failure. The staged answer changes the text, since
  // the old program is then still the installed one.
  platform->staged = true;
  EXPECT_EQ(CheckAndApply(*u).rfind(Cat("update_failed|", texts::kUpdateNotInstalled), 0), 0u);
}

TEST_F(UpdateServer, PortableCopyStartsTheSetup) {
  platform->installed = false;
  // The signature may come with white space around it.
  const std::string setup = testutil::ProgramCarrying("1.14.0", "new");
  Publish(R"({"version":"1.14.0","file":"Velmo-1.14.0.exe","size":3})", setup, "\n " + key.SignText(setup) + " \r\n");
  auto u = Make();
  ASSERT_EQ(CheckAndApply(*u), "");
  EXPECT_EQ(platform->Calls(), (std::vector<std::string>{"save 1.14.0", "updater /setup"}));
  EXPECT_EQ(platform->setupBytes, setup);
  EXPECT_EQ(ReadAll(exe), "installed 1.13.1");
}

TEST_F(UpdateServer, FailuresLeaveTheInstalledCopyUntouched) {
  TestKey stranger;
  const std::string notDownloaded = "update_failed|Обновление не скачалось: ";
  const std::string older = testutil::ProgramCarrying("1.0", "old"), newer = testutil::ProgramCarrying("1.15");
  // An empty manifest field stands for the plain 1.14.0 one. In the cases about names and versions
  // the signature is valid, so the refusal comes from the check on test and not from the
  // signature.
  struct Case {
    std::string name, manifest, file, sig, want;
  } cases[] = {
      {"signed by another key", "", release, stranger.SignText(release),
       notDownloaded + "файл не подписан Velmo, установка отменена"},
      {"signature of other bytes", "", release, key.SignText(release + "x"),
       notDownloaded + "файл не подписан Velmo, установка отменена"},
      {"signature not Base64", "", release, "not base64!", notDownloaded + "подпись повреждена"},
      {"signature over 4 KiB", "", release, key.SignText(release) + std::string(4097, ' '), notDownloaded + kTooLarge},
      {"empty signature", "", release, "", notDownloaded + "файл не подписан Velmo, установка отменена"},
      {"hostile version", R"({"version":"2.0/../../evil","file":"Velmo-1.14.0.exe","size":1})", release,
       key.SignText(release), notDownloaded + "версия \"2.0/../../evil\""},
      {"hostile file name", R"({"version":"2.0","file":"../Velmo-1.14.0.exe","size":1})", release,
       key.SignText(release), notDownloaded + "имя файла \"../Velmo-1.14.0.exe\""},
      // Signed, but an older program announced as newer, or one that does
      // not say which it is.
      {"older program announced as newer", "", older, key.SignText(older),
       notDownloaded + "в файле версия 1.0, а объявлена 1.14.0, установка отменена"},
      {"newer program than announced", "", newer, key.SignText(newer),
       notDownloaded + "в файле версия 1.15, а объявлена 1.14.0, установка отменена"},
      {"program without a version", "", "a program", key.SignText("a program"),
       notDownloaded + "в файле не записана его версия, установка отменена"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.manifest.empty() ? R"({"version":"1.14.0","file":"Velmo-1.14.0.exe","size":7})" : c.manifest, c.file,
            c.sig);
    auto u = Make();
    EXPECT_EQ(CheckAndApply(*u), c.want);
    auto p = u->UpdateStatus();
    EXPECT_EQ(p.Step, "error");
    // p.Error is the cause alone; the page's text puts the sentence about the failed download in
    // front of it.
    EXPECT_EQ(notDownloaded + p.Error, c.want);
    ExpectUntouched();
    // Destroying the Updater ends any delayed quit, so the count read next is final.
    u.reset();
    EXPECT_EQ(quits, 0);
  }
  // A signature of exactly 4 KiB passes the limit.
  std::string sig = key.SignText(release);
  // A 64-byte signature is 88 characters in Base64, so 4008 blanks bring it to 4096, while the
  // case above with 4097 blanks exceeds the limit. The manifest's size of 7 is far from the real
  // length and does not stop the update.
  Publish(R"({"version":"1.14.0","file":"Velmo-1.14.0.exe","size":7})", release, sig + std::string(4096 - sig.size(), ' '));
  EXPECT_EQ(CheckAndApply(*Make()), "");
}

TEST_F(UpdateServer, MissingFileIsAnHTTPFailure) {
  // The signature is still served, and it is fetched first, so the failure comes from the second
  // download.
  svc->Script("GET", "/download/Velmo-1.14.0.exe", Answer{.status = 404, .body = "{}"});
  auto u = Make();
  EXPECT_EQ(CheckAndApply(*u), "update_failed|Обновление не скачалось: HTTP 404");
  EXPECT_NE(records->Text().find("HTTP 404"), std::string::npos);
  ExpectUntouched();
}

TEST_F(UpdateServer, StalledAndCancelledDownloadsFail) {
  svc->Script("GET", "/download/Velmo-1.14.0.exe",
              Answer{.body = release, .content_type = "application/octet-stream", .delay = std::chrono::seconds(30)});
  {
    auto u = Make([](UpdaterOptions& o) { o.DownloadTimeout = std::chrono::milliseconds(300); });
    EXPECT_EQ(CheckAndApply(*u), "update_failed|Обновление не скачалось: context deadline exceeded");
    EXPECT_EQ(u->UpdateStatus().Step, "error");
    ExpectUntouched();
  }
  {
    auto u = Make();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The cancel function is copied into the thread, and the 200 ms give the check time to pass
    // and the download time to begin, so the cancellation meets a transfer under way.
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      c();
    });
    EXPECT_EQ(CheckAndApply(*u, ctx), "update_failed|Обновление не скачалось: context canceled");
    t.join();
    ExpectUntouched();
  }
  // A stalled manifest gives up within the check's time-out.
  svc->Script("GET", "/download/latest.json", Answer{.body = "{}", .delay = std::chrono::seconds(30)});
  auto u = Make([](UpdaterOptions& o) { o.CheckTimeout = std::chrono::milliseconds(200); });
  EXPECT_FALSE(u->CheckUpdate(Context::Background()).Available);
  EXPECT_NE(records->Text().find("deadline"), std::string::npos);
}

TEST_F(UpdateServer, DownloadStopsAtTheLimitAndReportsEachPiece) {
  auto u = Make();
  const std::string url = svc->URL() + "/download/Velmo-1.14.0.exe";
  std::vector<std::int64_t> seen;
  // A limit equal to the file's length still passes. The callback is given the running total, not
  // the piece's length, so the size of a piece is the difference of two neighbours.
  auto body = u->download(*Context::Background(), url, release.size(), [&](std::int64_t n) { seen.push_back(n); });
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, release);
  // The release is longer than 3 * 65536 = 196608 bytes, so four pieces are the fewest that can
  // carry it.
  ASSERT_GE(seen.size(), 4u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_LE(seen[i] - (i ? seen[i - 1] : 0), static_cast<std::int64_t>(kPieceSize));
    EXPECT_GT(seen[i], i ? seen[i - 1] : 0);
  }
  EXPECT_EQ(seen.back(), static_cast<std::int64_t>(release.size()));
  auto over = u->download(*Context::Background(), url, release.size() - 1, nullptr);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), kTooLarge);
}

TEST(UpdateLinux, SetupIsOwnedAndNamedByUs) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  std::string own(buf, static_cast<std::size_t>(n));
  std::string folder = own.substr(0, own.rfind('/') + 1);
  EXPECT_TRUE(NewLinuxUpdatePlatform(own)->RunningInstalled());
  auto plat = NewLinuxUpdatePlatform("/opt/Velmo/velmo");
  EXPECT_FALSE(plat->RunningInstalled());

  TempDir dir;
  std::string victim = dir.Path() + "/victim";
  std::ofstream(victim) << "keep";
  const std::string version = "0.0." + std::to_string(::getpid());  // parallel runs never clash
  std::string setup = folder + "Velmo-Setup-" + version;
  // A leftover from an earlier run with the same process id would make create_symlink throw.
  std::filesystem::remove(setup);
  // A link planted at the setup's name is replaced, never written through.
  std::filesystem::create_symlink(victim, setup);
  auto path = plat->SaveSetup("setup bytes", version);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, setup);
  EXPECT_EQ(ReadAll(victim), "keep");
  struct stat st{};
  // lstat looks at the name itself; stat would follow a link and report on the victim.
  ASSERT_EQ(::lstat(setup.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadAll(setup), "setup bytes");
  std::filesystem::remove(setup);
  for (const char* bad : {"../../x", "1.2/../../x", "", "1.2 "}) EXPECT_FALSE(plat->SaveSetup("x", bad)) << bad;
}

TEST_F(UpdateServer, PageOperationsThroughTheApp) {
  auto sys = std::make_shared<testutil::FakeSystem>();
  auto o = testutil::TestOptions(dir.Path() + "/app", svc->URL(), sys, "app");
  // Version, log, clock and quit are left unset here, so the operations take them from the App:
  // the version shown in the view, the "update available" line in the App's log file and the
  // counted quit below come that way.
  UpdaterOptions uo;
  uo.Base = svc->URL() + "/download/";
  uo.Keys = {key.Public()};
  uo.platform = platform;
  uo.QuitDelay = std::chrono::milliseconds(1);
  auto made = App::New(o);
  ASSERT_TRUE(made) << made.error().Text();
  auto& app = **made;
  app.quit = [this] { quits++; };
  OperationTable table;
  AddUpdateOperations(table, app, uo);
  // The copies hold the same shared state as the table, so the release found by CheckUpdate is
  // there for ApplyUpdate. table and ops are declared after made and destroyed before it, and the
  // Updater with them, so the handlers do not outlive the App.
  std::map<std::string, OperationFn> ops;
  for (const char* n : {"CheckUpdate", "ApplyUpdate", "UpdateStatus"}) {
    ASSERT_TRUE(table.Find(n)) << n;
    ops[n] = *table.Find(n);
  }
  EXPECT_EQ(ops["UpdateStatus"]("[]"), R"({"got":0,"total":0,"step":""})");
  EXPECT_EQ(ops["ApplyUpdate"]("[]"), std::unexpected(std::string("no_update|Обновлений нет")));
  auto v = ops["CheckUpdate"]("[]");
  ASSERT_TRUE(v);
  EXPECT_NE(v->find(R"("current":"1.13.1","available":true,"version":"1.14.0")"), std::string::npos) << *v;
  EXPECT_EQ(ops["ApplyUpdate"]("[]"), "null");
  auto n = std::to_string(release.size());
  EXPECT_EQ(ops["UpdateStatus"]("[]"), R"({"got":)" + n + R"(,"total":)" + n + R"(,"step":"install"})");
  // The delayed quit calls app.quit on another thread, so the test waits for it before it shuts
  // the App down.
  for (int i = 0; i < 500 && quits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(quits, 1);
  EXPECT_NE(ReadAll(o.Paths.Log).find("update available"), std::string::npos);
  app.Shutdown();
}

}  // namespace
}  // namespace velmo::desktop
