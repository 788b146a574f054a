/*
 * Runs IconHandler against a fake service and a temporary folder that each fixture test gets for
 * itself. The tests look at the answer and at two side effects: the files in the folder and the
 * requests the service saw. Picture sets what the service holds, Get goes through Serve, and
 * direct calls of Stored show what is answered without a fetch. ClearRequests comes between a
 * fetch and a repeat, so that an empty request list afterwards proves the repeat came from disk.
 */
#include "desktop/games/icons.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fakeservice/catalogue.h"
#include "fakeservice/fakeservice.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;
using fakeservice::Answer;

const std::string kPNG = fakeservice::SamplePNG();
// Eight hex digits, the shortest version accepted; kV1 and kV2 differ only in the last one.
const std::string kV1 = "0123abcd";
const std::string kV2 = "0123abce";

// A file that cannot be opened reads as "", so a comparison with the expected bytes also fails
// when the file is missing.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class IconsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fakeservice::FakeService::Start();
    ASSERT_TRUE(s) << s.error().Text();
    svc = std::move(*s);
    // mkdtemp writes the chosen name over the X's, so it needs a mutable buffer.
    std::string t = (fs::temp_directory_path() / "icons-XXXXXX").string();
    root = ::mkdtemp(t.data());
    // Only root exists at this point. The handler has to make both folders below it, which lets a
    // test take a missing dir as proof that nothing was stored.
    dir = root / "Velmo" / "icons";
    api = apiclient::Client::New(svc->URL(), "", apiclient::ClientOptions{.fallback_dns = {}});
    h = std::make_unique<IconHandler>(IconHandler::Options{.dir = dir, .api = api, .log = Logger()});
  }
  void TearDown() override {
    // The handler shares ownership of the client, so it goes first; the client is then released
    // while the service is still up.
    h.reset();
    api.reset();
    fs::remove_all(root);
  }
  IconResponse Get(const std::string& path, const std::string& query, const std::string& method = "GET") {
    return h->Serve(Context::Background(), IconRequest{method, path, query});
  }
  void Picture(const std::string& id, const std::string& v, std::string bytes) {
    fakeservice::ServePictures(*svc, id, {{v, std::move(bytes)}});
  }

  std::unique_ptr<fakeservice::FakeService> svc;
  fs::path root, dir;
  std::shared_ptr<apiclient::Client> api;
  std::unique_ptr<IconHandler> h;
};

TEST_F(IconsTest, MissThenHitAndOlderVersionsGo) {
  Picture("cs2", kV1, kPNG);
  // Not kept yet: the first look leaves it to a fetch.
  EXPECT_FALSE(h->Stored(IconRequest{"GET", "/icons/cs2", "v=" + kV1}));
  // Stored answered nullopt for a valid request, and asking it caused no fetch.
  EXPECT_TRUE(svc->Requests().empty());
  auto r = Get("/icons/cs2", "v=" + kV1);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "image/png");
  EXPECT_EQ(r.body, kPNG);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].second, "public, max-age=31536000, immutable");
  EXPECT_EQ(Read(dir / ("cs2-" + kV1)), kPNG);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / ("cs2-" + kV1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A hit is served from the folder without asking the service.
  svc->ClearRequests();
  // The first v counts. "ffffffff" is a valid version too, so taking the last one would miss the
  // folder and show up as a request to the service.
  r = Get("/icons/cs2", "v=" + kV1 + "&v=ffffffff");
  EXPECT_EQ(r.status, 200);
  auto kept = h->Stored(IconRequest{"GET", "/icons/cs2", "v=" + kV1});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
  EXPECT_EQ(kept->content_type, "image/png");
  EXPECT_EQ(kept->body, kPNG);
  EXPECT_TRUE(svc->Requests().empty());

  // A new version replaces the file of the old one; files of another game
  // whose id begins the same way, and names that are no version, stay.
  std::ofstream(dir / ("cs2-x-" + kV1)) << "other game";
  std::ofstream(dir / "cs2-notes") << "keep";
  // The signature is enough for the sniffer, which does not check that the rest is a complete
  // image.
  const std::string gif = "GIF89a....";
  Picture("cs2", kV2, gif);
  r = Get("/icons/cs2", "v=" + kV2);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "image/gif");
  EXPECT_FALSE(fs::exists(dir / ("cs2-" + kV1)));
  // After the prefix "cs2-" this name leaves "x-0123abcd", which is no version because of the "x"
  // and the "-", so keepIcon passes it over.
  EXPECT_TRUE(fs::exists(dir / ("cs2-x-" + kV1)));
  EXPECT_TRUE(fs::exists(dir / "cs2-notes"));
}

// Each case breaks one rule of Wanted: the method, the prefix, the id syntax or the version.
// "0123abc" is one digit short, and an empty query gives an empty version.
TEST_F(IconsTest, RefusedRequestsTouchNothing) {
  struct Case {
    std::string method, path, query;
  } cases[] = {
      {"POST", "/icons/cs2", "v=" + kV1},
      {"GET", "/icons/CS2", "v=" + kV1},
      {"GET", "/icons/cs2", "v=0123abc"},
      {"GET", "/icons/cs2", "v=0123ABCD"},
      {"GET", "/icons/cs2", ""},
      {"GET", "/icons/../cs2", "v=" + kV1},
      {"GET", "/icons/a/b", "v=" + kV1},
      {"GET", "/icons/..", "v=" + kV1},
      {"GET", "/icons/%2e%2e", "v=" + kV1},
      {"GET", "/icon/cs2", "v=" + kV1},
      {"GET", "/icons/", "v=" + kV1},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path, c.query, c.method);
    EXPECT_EQ(r.status, 404) << c.path << "?" << c.query;
    EXPECT_EQ(r.body, "404 page not found\n");
    // Stored has to give the 404 itself; nullopt would tell a caller to go on and fetch.
    auto first = h->Stored(IconRequest{c.method, c.path, c.query});
    ASSERT_TRUE(first) << c.path << "?" << c.query;
    EXPECT_EQ(first->status, 404);
  }
  EXPECT_TRUE(svc->Requests().empty());
  // Storing a picture is what creates the folder, so its absence shows that no case got that far.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(IconsTest, ServiceFailuresAndNoPictures) {
  // Not found at the service, and an empty answer: 404, nothing stored.
  auto r = Get("/icons/nopic", "v=" + kV1);
  EXPECT_EQ(r.status, 404);
  Picture("empty", kV1, "");
  EXPECT_EQ(Get("/icons/empty", "v=" + kV1).status, 404);
  EXPECT_FALSE(fs::exists(dir / ("nopic-" + kV1)));
  EXPECT_FALSE(fs::exists(dir / ("empty-" + kV1)));

  // An answer at or over the client's limit is cut: never stored or served.
  Picture("big", kV1, kPNG + std::string(apiclient::kIconLimit, 'x'));
  // These bytes start as a real PNG and would pass the sniffer; the size check alone turns them
  // away.
  EXPECT_EQ(Get("/icons/big", "v=" + kV1).status, 404);
  EXPECT_FALSE(fs::exists(dir / ("big-" + kV1)));

  // Bytes that are no picture are stored, so the version is not fetched
  // again, and answered 404.
  Picture("page", kV1, "<html><script>alert(1)</script></html>");
  EXPECT_EQ(Get("/icons/page", "v=" + kV1).status, 404);
  EXPECT_TRUE(fs::exists(dir / ("page-" + kV1)));
  svc->ClearRequests();
  // This 404 comes from the stored file: Stored reads it, finds no image type and answers without
  // a fetch.
  EXPECT_EQ(Get("/icons/page", "v=" + kV1).status, 404);
  EXPECT_TRUE(svc->Requests().empty());
}

// Rows with NUL bytes pass an explicit length, since a plain literal would end at the first NUL.
// WebP is told from other RIFF files by "WEBPVP" at offset 8, where the WAVE row differs, and
// "\x89PN" is shorter than the eight-byte PNG signature.
TEST(Icons, Sniff) {
  struct Case {
    std::string bytes, type;
  } cases[] = {
      {kPNG, "image/png"},
      {"\xFF\xD8\xFF\xE0 jfif", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("BM\x36\0\0\0", 6), "image/bmp"},
      {std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
      {std::string("\0\0\2\0\1\0", 6), "image/x-icon"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", ""},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), ""},
      {"\x89PN", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffImage(c.bytes), c.type) << c.bytes;
}

}  // namespace
}  // namespace velmo::desktop
