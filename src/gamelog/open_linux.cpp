// The log is read whole when opened, as the file stands then: a FIFO or a
// device in its place is refused without waiting, and a log the game goes on
// writing ends where it ended when we opened it.
#include <sstream>

#include "base/readfile.h"
#include "gamelog/open.h"

namespace velmo::gamelog {

namespace {
// Far above what a game writes in a session; a longer log is read from its start.
constexpr std::size_t kMaxLog = 64u << 20;
}  // namespace

Result<std::unique_ptr<std::istream>> OpenLog(const std::string& path) {
  auto text = ReadRegularFile(path, {.limit = kMaxLog, .over = OverLimit::Head});
  if (!text) return Fail(text.error());
  return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(std::move(*text)));
}

}  // namespace velmo::gamelog
