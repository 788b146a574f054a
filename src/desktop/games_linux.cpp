// The process table from /proc: each process's executable file name, from
// the link to its executable, else from its command line, else its short
// name.
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <fstream>

#include "desktop/games.h"

namespace velmo::desktop {
namespace {

// Keeps what follows the last slash: "/usr/bin/foo" gives "foo", a text without a slash stays
// whole, and one ending in a slash gives an empty name, which sends Names on to its next source.
std::string Base(std::string_view p) {
  auto cut = p.find_last_of('/');
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

class ProcTable final : public ProcessSource {
 public:
  Result<std::vector<std::string>> Names() override {
    DIR* d = ::opendir("/proc");
    if (!d) return Fail(Errc::IO, "list /proc");
    std::vector<std::string> out;
    while (dirent* e = ::readdir(d)) {
      std::string_view pid = e->d_name;
      // Processes are the entries made of digits alone; this drops ".", "self", "meminfo" and the
      // like.
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
      const std::string dir = "/proc/" + std::string(pid);
      char buf[PATH_MAX];
      // readlink adds no terminating NUL, so n must bound the text. On failure n is -1 and the
      // name stays empty.
      ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf);
      std::string name;
      if (n > 0) name = Base(std::string_view(buf, static_cast<std::size_t>(n)));
      if (name.empty()) {
        std::ifstream cmd(dir + "/cmdline", std::ios::binary);
        std::string arg0;
        // cmdline separates its arguments with NUL bytes, so reading up to the first one gives
        // argument zero.
        std::getline(cmd, arg0, '\0');
        name = Base(arg0);
      }
      if (name.empty()) {
        std::ifstream comm(dir + "/comm");
        std::getline(comm, name);
      }
      if (!name.empty()) out.push_back(std::move(name));
    }
    ::closedir(d);
    return out;
  }
};

}  // namespace

std::shared_ptr<ProcessSource> NewProcessSource() { return std::make_shared<ProcTable>(); }

}  // namespace velmo::desktop
