/*
 * Sets up catalogue answers on a FakeService. The game list and a game's rules are fixed scripts,
 * while pictures need a handler, because scripts are matched without the query and the version is
 * in the query.
 */
#include "fakeservice/catalogue.h"

namespace velmo::fakeservice {

void ServeGames(FakeService& s, std::string list) { s.Script("GET", "/v1/games", Answer{.status = 200, .body = std::move(list)}); }

void ServeRules(FakeService& s, const std::string& id, std::string rules) {
  s.Script("GET", "/v1/games/" + id + "/rules", Answer{.status = 200, .body = std::move(rules)});
}

void ServePictures(FakeService& s, const std::string& id, std::map<std::string, std::string> byVersion) {
  s.Handle("GET", "/v1/games/" + id + "/icon", [pics = std::move(byVersion)](const Request& r) {
    // The version is read only when "v=" opens the query, and stays escaped: "v=3&s=1" looks up
    // "3". Otherwise the empty version is looked up.
    std::string version = r.query.starts_with("v=") ? r.query.substr(2) : "";
    if (auto amp = version.find('&'); amp != std::string::npos) version.resize(amp);
    auto it = pics.find(version);
    if (it == pics.end()) return Answer{.status = 404, .body = "no picture", .content_type = "text/plain"};
    return Answer{.status = 200, .body = it->second, .content_type = "application/octet-stream"};
  });
}

std::string SamplePNG() {
  static const char kPNG[] =
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00"
      "\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xa8\xe9\xf9\x0f\x00\x03\x8f\x02\x08\x86"
      "\x45\x07\x67\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
  // The length is given because the bytes contain zeros, at which a plain C string would end; the
  // 1 taken off is the literal's own terminator.
  return std::string(kPNG, sizeof kPNG - 1);
}

}  // namespace velmo::fakeservice
