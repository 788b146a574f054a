// Runs one case of this test program as a process of its own, started
// afresh rather than forked: for a case that needs the program's
// once-per-process state (signal handlers, the bus connection of the session
// watch and its threads) new, which a fork of a many-threaded test process
// that has used the bus could not start and would hang on.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/netns.h"

namespace velmo::desktop::testutil {

// The case is a disabled one ("Suite.DISABLED_Name"), so that plain runs
// leave it out; env holds "NAME=value" entries for it.
inline Result<std::unique_ptr<velmo::testing::Process>> StartCase(const std::string& test,
                                                                  const std::vector<std::string>& env) {
  std::vector<std::string> argv{"/usr/bin/env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  argv.push_back("--gtest_also_run_disabled_tests");
  argv.push_back("--gtest_filter=" + test);
  return velmo::testing::Process::Start(argv);
}

}  // namespace velmo::desktop::testutil
