// Game pictures for the page: "GET /icons/<game id>?v=<picture version>".
// A picture is read from the pictures folder, or else fetched from the
// service once (within the request's context and kIconTimeout), stored under
// a name made from the game id and the version, and served with the type
// sniffed from its bytes. Only an id of the catalogue's id syntax (no "/",
// "..", escapes or capitals) and an IsIconVersion version are served; all
// else is a 404 "404 page not found". Bytes that are no picture stay stored
// (never fetched again) and answer 404. Written as a plain request ->
// response function so that every window shell can serve it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/log.h"

namespace velmo::desktop {

// The whole wait for a picture from the service.
inline constexpr Duration kIconTimeout = std::chrono::seconds(20);

struct IconRequest {
  std::string method;  // "GET"
  std::string path;    // "/icons/cs2", still percent-escaped
  std::string query;   // "v=0a1b2c3d", still escaped; empty when none
};

struct IconResponse {
  int status = 404;
  std::string content_type;  // "text/plain; charset=utf-8" for a 404
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string body;
};

// The image type of bytes by the image patterns of the WHATWG MIME Sniffing
// standard ("image/png", "image/jpeg", "image/gif", "image/webp",
// "image/bmp", "image/x-icon"), looking at the first 512 bytes; empty when
// the bytes are no picture.
std::string SniffImage(std::string_view bytes);

// "^[0-9a-f]{8,64}$".
bool IsIconVersion(std::string_view v);

class IconHandler {
 public:
  struct Options {
    std::filesystem::path dir;  // the "icons" folder of the per-user folder
    std::shared_ptr<apiclient::Client> api;
    Logger log;
  };
  explicit IconHandler(Options opts);

  // Safe to call from many threads at once.
  IconResponse Serve(const ContextPtr& ctx, const IconRequest& req);
  // What Serve answers without the service: the picture kept in the folder,
  // or a 404 for a request it never serves; nullopt when the picture has to
  // be fetched.
  std::optional<IconResponse> Stored(const IconRequest& req);

  // Stores a fetched picture as dir/<id>-<version> and removes the files of
  // the game's older versions; failures are ignored (the picture is still
  // served from memory).
  void keepIcon(const std::string& id, const std::string& version, std::string_view bytes);

 private:
  Options opts_;
  std::mutex store_;  // one write of the folder at a time
};

}  // namespace velmo::desktop
