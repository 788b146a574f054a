/*
 * Answers page requests from a table of embedded files, and splits a page address into the path
 * and query such a request carries. Serve checks the method first, passes icon paths to a handler,
 * and turns the rest into a table key that FindAsset must match exactly. ContentType then labels
 * the file found by its extension.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/strings.h"

namespace velmo::shell {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".txt", "text/plain; charset=utf-8"},
}};

Response NotFound() { return Response{404, "text/plain; charset=utf-8", "not found"}; }

}  // namespace

std::string_view ContentType(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "dir.v2/file" the dot is at 3 and the
  // slash at 6, so the file has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  // The extension keeps its dot, as the keys of kTypes do, and is lowered to match them:
  // "Onest.WOFF2" looks up ".woff2".
  std::string ext = ToLower(path.substr(dot));
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

const Asset* FindAsset(std::span<const Asset> assets, std::string_view path) {
  for (const Asset& a : assets)
    if (a.path == path) return &a;
  return nullptr;
}

Response Serve(std::span<const Asset> assets, const Handler& icons, const Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return Response{405, "text/plain; charset=utf-8", "method not allowed"};
  std::string_view path = req.path;
  if (path.starts_with("/icons/")) {
    if (!icons) return NotFound();
    return icons(req);
  }
  if (path == "/" || path.empty()) path = "/index.html";
  if (!path.starts_with("/")) return NotFound();
  // Table paths have no leading slash, so "/js/app.js" is looked up as "js/app.js".
  path.remove_prefix(1);
  // Embedded paths are plain: anything with a step back, an empty step or an
  // escape is not one of them.
  for (auto part : Split(path, '/'))
    if (part.empty() || part == "." || part == "..") return NotFound();
  if (path.find('%') != std::string_view::npos || path.find('\\') != std::string_view::npos) return NotFound();
  const Asset* a = FindAsset(assets, path);
  if (!a) return NotFound();
  Response r{200, std::string(ContentType(a->path)), {}};
  // HEAD gets the same status and type as GET, with the body left empty.
  if (req.method == "GET") r.body.assign(a->data);
  return r;
}

bool HasHeader(const Response& r, std::string_view name) {
  const std::string want = ToLower(name);
  return std::any_of(r.headers.begin(), r.headers.end(), [&](const auto& h) { return ToLower(h.first) == want; });
}

Result<Request> ParsePageURL(std::string_view url) { return ParsePageURL(url, kOrigin); }

Result<Request> ParsePageURL(std::string_view url, std::string_view origin) {
  std::string prefix = Cat(origin, "/");
  if (url == origin) url = prefix;
  if (!url.starts_with(prefix)) return Fail(Errc::Permission, Cat("not the page's own address: ", Quote(url)));
  Request r{"GET", {}, {}};
  std::string_view rest = url.substr(prefix.size() - 1);
  // The fragment goes first, because a "?" after "#" is part of the fragment and starts no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    r.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  r.path = std::string(rest);
  return r;
}

}  // namespace velmo::shell
