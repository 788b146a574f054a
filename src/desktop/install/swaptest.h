// Test doubles of the swap's file operations (SwapFiles), for the update's
// tests (update_test.cpp, update_platform_test.cpp).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include "desktop/install/swap.h"

namespace velmo::desktop::testutil {

// Files in memory whose renames fail on demand.
class MemFiles : public SwapFiles {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> stuck;  // renames to these fail
  std::set<std::string> busy;   // renames over these fail while a file is there (a running program)
  bool renamesOverRunning = false;
  int renames = 0, sleeps = 0;
  Result<void> Write(const std::string& p, std::string_view b, unsigned) override {
    files[p] = std::string(b);
    return {};
  }
  Result<void> Rename(const std::string& from, const std::string& to) override {
    ++renames;
    if (!files.count(from)) return Fail(Errc::NotFound, "no " + from);
    if (stuck.count(to) || (busy.count(to) && files.count(to))) return Fail(Errc::Permission, "in use");
    files[to] = files[from];
    files.erase(from);
    return {};
  }
  Result<void> Remove(const std::string& p) override {
    files.erase(p);
    return {};
  }
  void Sleep(Duration) override { ++sleeps; }
  std::int64_t UnixNanos() override { return 35; }
  bool RenamesOverRunning() override { return renamesOverRunning; }
};

// Passes the operations on to files until the stop-th, which it replaces
// by kill() (a kill, or a throw in its place): nothing after it runs.
class CutOff : public SwapFiles {
 public:
  CutOff(SwapFiles& f, int stop, std::function<void()> kill) : f_(f), stop_(stop), kill_(std::move(kill)) {}
  Result<void> Write(const std::string& p, std::string_view b, unsigned m) override {
    step();
    return f_.Write(p, b, m);
  }
  Result<void> Rename(const std::string& from, const std::string& to) override {
    step();
    return f_.Rename(from, to);
  }
  Result<void> Remove(const std::string& p) override {
    step();
    return f_.Remove(p);
  }
  void Sleep(Duration d) override { f_.Sleep(d); }
  std::int64_t UnixNanos() override { return f_.UnixNanos(); }
  bool RenamesOverRunning() override { return f_.RenamesOverRunning(); }

 private:
  void step() {
    if (n_++ == stop_) kill_();
  }
  SwapFiles& f_;
  int stop_, n_ = 0;
  std::function<void()> kill_;
};

}  // namespace velmo::desktop::testutil
