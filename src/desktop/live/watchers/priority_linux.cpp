// Process and packet priority on Linux: nice values of the process's threads,
// and the traffic class and queue priority of the tunnel's socket.
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/resource.h>

#include <cstdlib>
#include <vector>

#include "base/strings.h"
#include "desktop/live/watchers/priority.h"
#include "wg/bind/bind_linux.h"

namespace velmo::desktop {

namespace {

Error sysError(std::string_view what, int err) {
  return Error(err == EPERM || err == EACCES ? Errc::Permission : Errc::IO, Cat(what, ": ", ::strerror(err)));
}

// The thread ids of this process; a nice value belongs to one thread on Linux.
std::vector<int> threads() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (auto id = ParseUint(e->d_name, 1u << 30)) out.push_back(static_cast<int>(*id));
  }
  ::closedir(d);
  return out;
}

class NicePriority final : public ProcessPriority {
 public:
  Result<int> Current() override {
    errno = 0;
    int v = ::getpriority(PRIO_PROCESS, 0);
    if (v == -1 && errno != 0) return Fail(sysError("getpriority", errno));
    return v;
  }
  bool High(int level) override { return level <= HighLevel(); }
  int HighLevel() override { return -10; }
  Result<void> Set(int level) override {
    std::vector<int> ids = threads();
    if (ids.empty()) ids.push_back(0);
    std::optional<Error> first;
    for (int id : ids) {
      // A thread that ended meanwhile is no failure.
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(id), level) != 0 && errno != ESRCH && !first)
        first = sysError("setpriority", errno);
    }
    if (first) return Fail(*first);
    return Ok();
  }
};

}  // namespace

std::unique_ptr<ProcessPriority> NewProcessPriority() { return std::make_unique<NicePriority>(); }

Result<void> markGameSocket(int fd) { return wg::MarkGameSocket(fd); }

Result<void> clearGamePriority(System&, const Context&) { return Ok(); }

}  // namespace velmo::desktop
