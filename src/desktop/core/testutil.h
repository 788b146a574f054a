// Test doubles and helpers of the desktop tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/app.h"
#include "desktop/core/sys.h"
#include "desktop/core/version.h"
#include "fakeservice/fakeservice.h"

namespace velmo::desktop::testutil {

// The smallest program file that carries version as a Linux build does (a
// 64-bit ELF header, a note section with the version note), then rest.
inline std::string ProgramCarrying(std::string_view version, std::string_view rest = {}) {
  // Writes the n low bytes of v at position at, lowest first: 64 in 2 bytes becomes 40 00. It
  // overwrites, so s must already reach that far.
  auto put = [](std::string& s, std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
  };
  std::string f(64, '\0');
  // The ELF mark, then 2 for 64-bit and 1 for little-endian. The literal is split because E is a
  // hex digit and would otherwise be taken into \x7f.
  f.replace(0, 6, "\x7f" "ELF\x02\x01");
  const std::size_t note = f.size();
  f.append(12, '\0');
  // The note's header is three 4-byte numbers: the length of the name (6, "Velmo" with its zero),
  // the length of the content, and the type.
  put(f, note, 6, 4);
  put(f, note + 4, kVersionNoteSize, 4);
  put(f, note + 8, kVersionNoteType, 4);
  // The name is filled up to 8 bytes so that the content starts on a multiple of 4; the explicit
  // length is needed to keep the zeros.
  f.append("Velmo\0\0\0", 8);
  std::string desc(version);
  // A shorter version is filled with zeros, a longer one is cut to the fixed size.
  desc.resize(kVersionNoteSize, '\0');
  f += desc;
  // Measured before rest is added, so rest lies outside the note.
  const std::size_t noteSize = f.size() - note;
  f += rest;
  // Rounds up to a multiple of 8 for the section table: 70 becomes 72, and 72 stays.
  f.resize((f.size() + 7) / 8 * 8, '\0');
  const std::size_t sections = f.size();
  f.append(128, '\0');  // the empty section, then the note's
  // In the second 64-byte entry, 4 is the place of the type (7, a note), 24 of the position in the
  // file and 32 of the size.
  put(f, sections + 64 + 4, 7, 4);
  put(f, sections + 64 + 24, note, 8);
  put(f, sections + 64 + 32, noteSize, 8);
  // Back in the file's header: where the section table begins, the size of one entry (64) and how
  // many there are (2).
  put(f, 0x28, sections, 8);
  put(f, 0x3A, 64, 2);
  put(f, 0x3C, 2, 2);
  return f;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X, so it needs a string it may change.
    std::string t = (std::filesystem::temp_directory_path() / "desktop-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Policy values in memory. A name put in wrong_type reads as Invalid even when values holds it,
// until Set stores a number for it, as overwriting a real value would change its type.
class FakePolicy final : public PolicyStore {
 public:
  std::map<std::string, std::uint32_t> values;
  std::set<std::string> wrong_type;
  Result<std::uint32_t> Get(const std::string& n) override {
    if (wrong_type.count(n)) return Fail(Errc::Invalid, "not an integer");
    auto it = values.find(n);
    if (it == values.end()) return Fail(Errc::NotFound, "absent");
    return it->second;
  }
  Result<void> Set(const std::string& n, std::uint32_t v) override {
    wrong_type.erase(n);
    values[n] = v;
    return Ok();
  }
  Result<void> Delete(const std::string& n) override {
    values.erase(n);
    return Ok();
  }
};

// Facts are plain fields that a test sets before use. running starts empty, so even the fake's own
// pid counts as not running until it is added.
class FakeSystem final : public System {
 public:
  std::int64_t pid = 4242;
  std::set<std::int64_t> running;
  WallTime booted = WallTime(std::chrono::seconds(1'600'000'000));
  std::string host = "test-pc";
  FakePolicy policy;
  // Guards ran, which Run may fill from several threads; a test that reads ran while commands can
  // still start must hold it too.
  std::mutex mu;
  std::vector<std::vector<std::string>> ran;

  std::int64_t Pid() override { return pid; }
  bool Running(std::int64_t p) override { return running.count(p) > 0; }
  WallTime BootedAt() override { return booted; }
  std::string HostName() override { return host; }
  std::string OSName() override { return "Test OS 1"; }
  std::string UserDocuments() override { return "/home/test/Documents"; }
  std::vector<std::string> TraceArgs(const std::string& a) override { return {"trace", a}; }
  std::vector<std::string> WiFiArgs() override { return {"wifi"}; }
  std::vector<std::string> RouteArgs() override { return {"routes"}; }
  CommandResult Run(const Context&, const std::vector<std::string>& argv) override {
    std::lock_guard lk(mu);
    ran.push_back(argv);
    // Every command succeeds with a text made from its name, so argv must not be empty.
    return CommandResult{Cat("output of ", argv[0]), std::nullopt};
  }
  std::string DecodeOEM(const std::string& b) override { return b; }
  Result<void> PowerShell(const Context&, const std::string&) override { return Fail(Errc::Unsupported, "none"); }
  PolicyStore* Policy() override { return &policy; }
};

// Process names as a test sets them.
class FixedProcs final : public ProcessSource {
 public:
  Result<std::vector<std::string>> Names() override {
    std::lock_guard lk(mu);
    // Hands out a copy made under the lock, so a later Set does not touch a list already given.
    return names;
  }
  void Set(std::vector<std::string> n) {
    std::lock_guard lk(mu);
    names = std::move(n);
  }

 private:
  std::mutex mu;
  std::vector<std::string> names;
};

// Options of an App in dir talking to url on this computer's own system:
// no fallback resolvers, crash capture, session-end watch or library scan,
// and no signal handlers of its own.
inline Options SystemOptions(const std::string& dir, const std::string& url, std::string mode) {
  Options o;
  o.APIURL = url;
  o.Version = "1.13.1";
  o.Paths = PathsIn(dir);
  o.Mode = std::move(mode);
  o.env.client.fallback_dns = {};
  // Reports success without installing anything.
  o.env.crashCapture = [](const std::string&) { return Ok(); };
  o.env.watchSessionEnd = false;
  o.env.scan = [] { return library::ScanResult{}; };
  return o;
}

// The same with the fake system and no running programs.
inline Options TestOptions(const std::string& dir, const std::string& url, std::shared_ptr<FakeSystem> sys,
                           std::string mode = "install") {
  Options o = SystemOptions(dir, url, std::move(mode));
  // The caller can keep its own pointer to the same fake, to change its facts or look at ran while
  // the App uses it.
  o.env.system = std::move(sys);
  o.env.procs = std::make_shared<FixedProcs>();
  return o;
}

}  // namespace velmo::desktop::testutil
