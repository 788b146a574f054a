#include "desktop/games/icons.h"

#include <system_error>

#include "base/strings.h"
#include "device/fs.h"
#include "rules/game.h"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;

IconResponse NotFound() {
  return IconResponse{.status = 404, .content_type = "text/plain; charset=utf-8", .headers = {}, .body = "404 page not found\n"};
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query component ("+" is a space); nullopt for a
// broken escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int a = Hex(s[i + 1]), b = Hex(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out.push_back(static_cast<char>(a * 16 + b));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of key in a query; empty when there is none.
std::string QueryValue(std::string_view query, std::string_view key) {
  for (auto part : Split(query, '&')) {
    auto eq = part.find('=');
    auto k = Unescape(part.substr(0, eq));
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return "";
    return Unescape(part.substr(eq + 1)).value_or("");
  }
  return "";
}

bool Starts(std::string_view b, std::string_view sig) { return b.size() >= sig.size() && b.substr(0, sig.size()) == sig; }

}  // namespace

bool IsIconVersion(std::string_view v) {
  if (v.size() < 8 || v.size() > 64) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string SniffImage(std::string_view b) {
  b = b.substr(0, std::min<std::size_t>(b.size(), 512));
  using namespace std::string_view_literals;
  if (Starts(b, "\x00\x00\x01\x00"sv) || Starts(b, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (Starts(b, "BM")) return "image/bmp";
  if (Starts(b, "GIF87a") || Starts(b, "GIF89a")) return "image/gif";
  if (b.size() >= 14 && Starts(b, "RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  if (Starts(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (Starts(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  return "";
}

IconHandler::IconHandler(Options opts) : opts_(std::move(opts)) {}

namespace {

// A served picture: the bytes with the type sniffed from them.
IconResponse Picture(std::string bytes) {
  std::string type = SniffImage(bytes);
  if (type.empty()) return NotFound();
  return IconResponse{.status = 200,
                      .content_type = type,
                      .headers = {{"Cache-Control", "public, max-age=31536000, immutable"}},
                      .body = std::move(bytes)};
}

constexpr std::string_view kPrefix = "/icons/";

// The game id and picture version of a request that is served.
std::optional<std::pair<std::string, std::string>> Wanted(const IconRequest& req) {
  if (req.method != "GET" || !req.path.starts_with(kPrefix)) return std::nullopt;
  // The id syntax allows no escapes, no "/" and no "..": the file name made
  // from it stays inside the folder.
  std::string id = req.path.substr(kPrefix.size());
  std::string version = QueryValue(req.query, "v");
  if (!rules::MatchesID(id) || !IsIconVersion(version)) return std::nullopt;
  return std::pair{std::move(id), std::move(version)};
}

}  // namespace

std::optional<IconResponse> IconHandler::Stored(const IconRequest& req) {
  auto want = Wanted(req);
  if (!want) return NotFound();
  auto stored = device::ReadFile((opts_.dir / Cat(want->first, "-", want->second)).string());
  if (!stored) return std::nullopt;
  return Picture(std::move(*stored));
}

IconResponse IconHandler::Serve(const ContextPtr& ctx, const IconRequest& req) {
  if (auto kept = Stored(req)) return std::move(*kept);
  auto want = Wanted(req);
  if (!want) return NotFound();
  const auto& [id, version] = *want;
  auto [fctx, cancel] = Context::WithTimeout(ctx, kIconTimeout);
  auto got = opts_.api->Icon(*fctx, id, version);
  cancel();
  Error err;
  if (!got) {
    err = got.error();
  } else if (got->empty()) {
    err = Error(Errc::Protocol, "empty picture");
  } else if (got->size() >= apiclient::kIconLimit) {
    // The client cuts a picture at its limit: what came is not the whole
    // picture, and a version is never fetched again once stored.
    err = Error(Errc::Protocol, Cat("picture of ", apiclient::kIconLimit, " bytes or more"));
  }
  if (!err.Empty()) {
    opts_.log.Debug("game picture", {{"game", id}, {"error", err}});
    return NotFound();
  }
  std::string bytes = std::move(*got);
  keepIcon(id, version, bytes);
  return Picture(std::move(bytes));
}

void IconHandler::keepIcon(const std::string& id, const std::string& version, std::string_view bytes) {
  std::lock_guard lock(store_);
  const std::string prefix = Cat(id, "-");
  const std::string name = Cat(prefix, version);
  std::vector<fs::path> older;
  std::error_code ec;
  for (fs::directory_iterator it(opts_.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n != name && n.starts_with(prefix) && IsIconVersion(std::string_view(n).substr(prefix.size())))
      older.push_back(it->path());
  }
  // Folder (0700), temporary file (0600) and rename; on failure it gives up.
  if (auto r = device::WriteFileDurably((opts_.dir / name).string(), bytes); !r) {
    opts_.log.Debug("game picture not stored", {{"game", id}, {"error", r.error()}});
    return;
  }
  for (const auto& p : older) fs::remove(p, ec);
}

}  // namespace velmo::desktop
