#include "desktop/swap.h"

#include <chrono>

namespace velmo::desktop {

std::string NewName(const std::string& path) { return path + ".new"; }

std::string DisplacedName(const std::string& path, std::int64_t nanos) {
  std::string digits;
  auto n = static_cast<std::uint64_t>(nanos < 0 ? 0 : nanos);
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
    if (r) return r;
    fs.Sleep(std::chrono::milliseconds(200));
  }
  return r;
}

Result<void> ReplaceFile(SwapFiles& fs, const std::string& path, std::string_view bytes) {
  const std::string tmp = NewName(path);
  if (auto w = fs.Write(tmp, bytes, 0755); !w) return w;
  if (fs.Rename(tmp, path)) return {};
  if (auto d = fs.Rename(path, DisplacedName(path, fs.UnixNanos())); !d && !d.error().Is(Errc::NotFound)) {
    (void)fs.Remove(tmp);
    return d;
  }
  return fs.Rename(tmp, path);
}

Result<void> SwapExe(SwapFiles& fs, const std::string& path, std::string_view bytes) {
  const std::string tmp = NewName(path);
  if (auto w = fs.Write(tmp, bytes, 0755); !w) return w;
  const std::string old = DisplacedName(path, fs.UnixNanos());
  if (auto r = RenameRetry(fs, path, old); !r) {
    (void)fs.Remove(tmp);
    return r;
  }
  if (auto r = RenameRetry(fs, tmp, path); !r) {
    (void)fs.Rename(old, path);
    (void)fs.Remove(tmp);
    return r;
  }
  return {};
}

}  // namespace velmo::desktop
