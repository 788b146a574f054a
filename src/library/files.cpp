/*
 * Reads launcher files and lists folders for the sources, passing names around as UTF-8 text. Both
 * listings collect first and sort afterwards, because a directory iterator gives no fixed order.
 */
#include "library/files.h"

#include <algorithm>
#include <system_error>

#include "base/readfile.h"
#include "base/strings.h"

namespace velmo::library {

namespace fs = std::filesystem;

std::string pathText(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path pathOf(std::string_view utf8) {
  // The char8_t type makes the path constructor read the bytes as UTF-8 instead of the system's
  // narrow encoding.
  std::u8string u(utf8.begin(), utf8.end());
  return fs::path(u);
}

Result<std::string> readBounded(const fs::path& p, std::size_t limit) {
  return ReadRegularFile(pathText(p), {.limit = limit});
}

std::vector<fs::path> listMatching(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = pathText(it->path().filename());
    // The length test keeps prefix and suffix from sharing characters: "abc" has prefix "ab" and
    // suffix "bc", but 3 is less than 4.
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix))
      found.emplace_back(std::move(name), it->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& [name, path] : found) out.push_back(std::move(path));
  return out;
}

std::vector<fs::path> listFolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // An entry whose type cannot be read is left out; increment resets ec before the loop tests it.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return pathText(a.filename()) < pathText(b.filename()); });
  return out;
}

}  // namespace velmo::library
