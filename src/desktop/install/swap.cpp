/*
 * Puts new bytes in place of a file by writing them to a file beside it and renaming that over the
 * path. SwapExe either does the rename itself or leaves the new file for CompleteSwap, while
 * RestoreSwap refills a path left empty between the two renames of ReplaceFile. No state is kept
 * between calls: the functions find each other's files by name alone, so RestoreSwap's parsing
 * must match what NewName and DisplacedName build.
 */
#include "desktop/install/swap.h"

#include <algorithm>
#include <chrono>

namespace velmo::desktop {

std::string NewName(const std::string& path) { return path + ".new"; }

std::string DisplacedName(const std::string& path, std::int64_t nanos) {
  std::string digits;
  auto n = static_cast<std::uint64_t>(nanos < 0 ? 0 : nanos);
  // The body runs before the test so that 0 still yields "0"; 35 gives "z" and 36 gives "10".
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n);
  return path + "." + digits + ".old";
}

Result<void> RenameRetry(SwapFiles& fs, const std::string& from, const std::string& to) {
  Result<void> r;
  for (int i = 0; i < 10; ++i) {
    r = fs.Rename(from, to);
    if (r || r.error().Is(Errc::NotFound)) return r;  // a missing file does not come by waiting
    fs.Sleep(std::chrono::milliseconds(200));
  }
  return r;
}

Result<void> ReplaceFile(SwapFiles& fs, const std::string& path, std::string_view bytes) {
  const std::string tmp = NewName(path);
  if (auto w = fs.Write(tmp, bytes, 0755); !w) return w;
  if (fs.Rename(tmp, path)) return {};
  // NotFound means there was no old file to move aside, so the last rename can still go ahead.
  if (auto d = fs.Rename(path, DisplacedName(path, fs.UnixNanos())); !d && !d.error().Is(Errc::NotFound)) {
    (void)fs.Remove(tmp);
    return d;
  }
  return fs.Rename(tmp, path);
}

Result<Swapped> SwapExe(SwapFiles& fs, const std::string& path, std::string_view bytes) {
  const std::string tmp = NewName(path);
  if (auto w = fs.Write(tmp, bytes, 0755); !w) return std::unexpected(w.error());
  // Without a rename over the running file, the staged program takes the
  // path itself once this one has ended.
  if (!fs.RenamesOverRunning()) return Swapped::Staged;
  // The running program keeps its own copy of the old file.
  if (auto r = RenameRetry(fs, tmp, path); !r) {
    (void)fs.Remove(tmp);
    return std::unexpected(r.error());
  }
  return Swapped::InPlace;
}

Result<void> CompleteSwap(SwapFiles& fs, const std::string& path) { return RenameRetry(fs, NewName(path), path); }

Result<bool> RestoreSwap(SwapFiles& fs, const std::string& path, const std::vector<std::string>& siblings) {
  if (std::find(siblings.begin(), siblings.end(), path) != siblings.end()) return false;
  const std::string tmp = NewName(path);
  if (std::find(siblings.begin(), siblings.end(), tmp) != siblings.end()) {
    if (auto r = fs.Rename(tmp, path); !r) return std::unexpected(r.error());
    return true;
  }
  // The newest displaced copy: the longest, then the greatest time in base 36.
  const std::string* newest = nullptr;
  const std::string prefix = path + ".";
  for (const auto& s : siblings) {
    // The size test demands at least one digit. For path "a", the name "a.old" shares one dot
    // between prefix and suffix, and without the test "old" itself would be read as digits.
    if (!s.starts_with(prefix) || !s.ends_with(".old") || s.size() <= prefix.size() + 4) continue;
    std::string_view digits = std::string_view(s).substr(prefix.size(), s.size() - prefix.size() - 4);
    if (digits.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") != std::string_view::npos) continue;
    // DisplacedName writes no leading zeros, so a longer name is a later time: "a.10.old" beats
    // "a.z.old".
    if (!newest || s.size() > newest->size() || (s.size() == newest->size() && s > *newest)) newest = &s;
  }
  if (!newest) return false;
  if (auto r = fs.Rename(*newest, path); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace velmo::desktop
