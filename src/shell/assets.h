// The web root of the page: embedded files by path, their content types, and
// the adapter from a request under the page's own address to a response.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace velmo::shell {

// The page's address: a scheme of our own, registered as secure.
inline constexpr std::string_view kScheme = "velmo";
inline constexpr std::string_view kOrigin = "velmo://app";
inline constexpr std::string_view kStartURL = "velmo://app/index.html";
// WebView2 serves the page from an https host of our own, answered from its
// resource requests (a name under .invalid never reaches a network).
inline constexpr std::string_view kWebOrigin = "https://velmo.invalid";
inline constexpr std::string_view kWebStartURL = "https://velmo.invalid/index.html";

// The content type of a file by its extension; "application/octet-stream"
// for unknown ones.
std::string_view ContentType(std::string_view path);

// The embedded file at path (without the leading "/"), or nullptr.
const Asset* FindAsset(std::span<const Asset> assets, std::string_view path);

// Answers one request of the page: "/" is index.html, an embedded file is
// served with its type, a path under "/icons/" goes to icons, anything else
// (and a path that leaves the root) is 404. Only GET and HEAD are served.
Response Serve(std::span<const Asset> assets, const Handler& icons, const Request& req);

// Whether r carries a header of that name (compared without regard to case).
bool HasHeader(const Response& r, std::string_view name);

// Splits "velmo://app/p/a?x=1" into path "/p/a" and query "x=1". Fails for
// any other scheme or host (the binding and the assets answer only the page's
// own origin).
Result<Request> ParsePageURL(std::string_view url);
// The same for the page's address at origin (kWebOrigin).
Result<Request> ParsePageURL(std::string_view url, std::string_view origin);

}  // namespace velmo::shell
