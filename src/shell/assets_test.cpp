/*
 * Checks the lookup of content types, the answers to page requests, the splitting of page
 * addresses, and the embedded table against the files on disk. The request test runs on a small
 * table of its own and a counting icon handler, while the last test reads the real table from
 * ShellTestAssets and compares it with the test data folder.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

std::span<const velmo::shell::Asset> ShellTestAssets();

namespace velmo::shell {
namespace {

TEST(Assets, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"js/app.js", "text/javascript; charset=utf-8"},
      {"js/boot.mjs", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"fonts/Onest.WOFF2", "font/woff2"},
      {"img/mark.svg", "image/svg+xml"},
      {"img/a.png", "image/png"},
      {"README", "application/octet-stream"},
      {"dir.v2/file", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentType(c.path), c.type) << c.path;
}

TEST(Assets, ServeRootFilesIconsAndRefusals) {
  // Keys are written without a leading slash, the form Serve looks up after it has stripped the
  // request's own.
  const Asset assets[] = {{"index.html", "<!doctype html>"}, {"js/app.js", "export {}"}};
  int iconCalls = 0;
  // The handler checks that the path arrives with its "/icons/" prefix and that the query comes
  // along. The counter shows how many requests reached it.
  Handler icons = [&](const Request& r) {
    ++iconCalls;
    EXPECT_EQ(r.path, "/icons/arena");
    EXPECT_EQ(r.query, "v=3");
    return Response{200, "image/png", "PNG"};
  };
  // Only icon paths get a query, which is what the handler above expects to see.
  auto get = [&](std::string path, std::string method = "GET") {
    return Serve(assets, icons, Request{method, path, path.starts_with("/icons/") ? "v=3" : ""});
  };

  Response root = get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(root.body, "<!doctype html>");
  Response js = get("/js/app.js");
  EXPECT_EQ(js.contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(js.body, "export {}");
  Response head = get("/js/app.js", "HEAD");
  EXPECT_EQ(head.status, 200);
  // The status stays 200 as for GET, so only the missing body tells the two answers apart.
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(get("/icons/arena").body, "PNG");
  EXPECT_EQ(iconCalls, 1);

  // Apart from the first, which is simply not in the table, these paths are refused for their
  // form: a step back, an empty step, a "." step, an escape and a backslash.
  for (const char* bad : {"/missing.js", "/js/../index.html", "/js//app.js", "/./index.html", "/js%2Fapp.js", "/js\\app.js"})
    EXPECT_EQ(get(bad).status, 404) << bad;
  EXPECT_EQ(get("/index.html", "POST").status, 405);
  // Without a handler an icon path is a 404.
  EXPECT_EQ(Serve(assets, nullptr, Request{"GET", "/icons/arena", ""}).status, 404);
}

TEST(Assets, PageURL) {
  // The fragment "#top" must show up in neither the path nor the query.
  auto r = ParsePageURL("velmo://app/js/app.js?x=1#top");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/js/app.js");
  EXPECT_EQ(r->query, "x=1");
  // An address without the final slash still gives the path "/".
  auto root = ParsePageURL("velmo://app");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, "/");
  for (const char* other : {"https://example.com/", "velmo://app.evil/", "velmo://other/index.html", "file:///etc/passwd", "velmo:/app/x"})
    EXPECT_FALSE(ParsePageURL(other)) << other;
  // The https host WebView2 serves the page from.
  auto web = ParsePageURL("https://velmo.invalid/icons/arena?v=3", kWebOrigin);
  ASSERT_TRUE(web);
  EXPECT_EQ(web->path, "/icons/arena");
  EXPECT_EQ(web->query, "v=3");
  for (const char* other : {"https://velmo.invalid.evil/x", "http://velmo.invalid/x", "velmo://app/index.html",
                            "https://velmo.invalidx/"})
    EXPECT_FALSE(ParsePageURL(other, kWebOrigin)) << other;
}

// The build's table holds every file of the folder byte for byte, and
// nothing else.
TEST(Assets, EmbeddedTableMatchesTheFolder) {
  auto table = ShellTestAssets();
  std::vector<std::string> paths;
  for (const Asset& a : table) paths.emplace_back(a.path);
  // The comparison is by order too, so the table has to list its files in just this sequence.
  EXPECT_EQ(paths, (std::vector<std::string>{"index.html", "js/app.js", "style.css"}));
  for (const Asset& a : table) {
    // Binary mode keeps line endings untranslated on Windows, where text mode would make the bytes
    // read differ from those embedded.
    std::ifstream f(std::string(VELMO_SHELL_TESTDATA) + "/" + std::string(a.path), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(a.data, ss.str()) << a.path;
  }
}

}  // namespace
}  // namespace velmo::shell
