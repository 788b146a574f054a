/*
 * Makes a cgroup by creating a directory and moves processes by writing their pids to cgroup.procs
 * files. The destructor sends the remaining processes to the root's file and then removes the
 * directory.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "testing/cgroup.h"

namespace velmo::testing {

namespace {

Result<void> WriteFile(const std::string& path, const std::string& text) {
  // No O_CREAT: the kernel provides these files, and a missing one is an error.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error(Errc::IO, Cat("open ", path, ": ", std::strerror(errno))));
  ssize_t n = ::write(fd, text.data(), text.size());
  // Saved before close can change it.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return Fail(Error(Errc::IO, Cat("write ", path, ": ", std::strerror(err))));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Cgroup>> Cgroup::Create(const std::string& tree, const std::string& name) {
  if (tree.empty()) return Fail(Errc::Unsupported, "no cgroup v2 tree is mounted");
  std::string path = Cat("/", name);
  // A group of that name that already exists fails here too.
  if (::mkdir(Cat(tree, path).c_str(), 0755) != 0)
    return Fail(Error(Errc::Unsupported, Cat("make the cgroup ", tree, path, ": ", std::strerror(errno))));
  return std::unique_ptr<Cgroup>(new Cgroup(tree, path));
}

Cgroup::~Cgroup() {
  // What is left goes back to the root; the group can go once it is empty.
  std::string dir = Cat(root_, path_);
  // Up to 200 passes 10 ms apart, about 2 s: a process may fork while it is being moved, and its
  // child then needs another pass.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(Cat(dir, "/cgroup.procs"));
    std::string pid;
    bool any = false;
    while (in >> pid) {
      any = true;
      (void)WriteFile(Cat(root_, "/cgroup.procs"), pid);
    }
    // Removal is tried only after a pass that found no process.
    if (!any && ::rmdir(dir.c_str()) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)::rmdir(dir.c_str());
}

Result<void> Cgroup::Add(pid_t pid) const { return WriteFile(Cat(root_, path_, "/cgroup.procs"), Cat(pid)); }

}  // namespace velmo::testing
