// A cgroup v2 group of its own for processes a test or a benchmark starts,
// made below the tree's root (root needed) and removed by the destructor,
// which moves what is still in it back to the root first.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace velmo::testing {

class Cgroup {
 public:
  // tree: the tree's mount point (empty: none is mounted). Errc::Unsupported
  // where there is none or it cannot be written.
  static Result<std::unique_ptr<Cgroup>> Create(const std::string& tree, const std::string& name);
  ~Cgroup();
  Cgroup(const Cgroup&) = delete;
  Cgroup& operator=(const Cgroup&) = delete;

  // Moves a process (all its threads) into it.
  Result<void> Add(pid_t pid) const;
  const std::string& Path() const { return path_; }  // in the tree, "/name"

 private:
  Cgroup(std::string root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}
  std::string root_;  // the tree's mount point
  std::string path_;
};

}  // namespace velmo::testing
