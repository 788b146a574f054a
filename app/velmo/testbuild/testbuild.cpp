// The test build's settings, read from the environment before Main:
//   VELMO_TEST_ROOT          the installation's system folders (program,
//                            menu, record) live under this folder; the
//                            user's launchers stay in the user's home
//   VELMO_TEST_RELEASE_BASE  the release files' base address
//   VELMO_TEST_RELEASE_KEY   the only key releases are checked against
//   VELMO_TEST_APPLY_UPDATE  once the window is up, check for an update and
//                            apply it, as the page's update dialog would; a
//                            path instead of "1": only the copy that makes
//                            this file does (the release may be this build)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "velmo/overrides.h"

namespace velmo::startup {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const bool kSet = [] {
  Overrides& o = TestOverrides();
  if (std::string root = Env("VELMO_TEST_ROOT"); !root.empty()) {
    o.install = [root](desktop::LinuxInstallPaths& p) {
      p.DefaultDir = root + "/opt/Velmo";
      p.MenuDir = root + "/usr/share/applications";
      p.Record = root + "/var/lib/velmo/install.json";
    };
  }
  std::string base = Env("VELMO_TEST_RELEASE_BASE"), key = Env("VELMO_TEST_RELEASE_KEY");
  if (!base.empty() && !key.empty()) {
    o.update = [base, key](desktop::UpdaterOptions& u) {
      u.Base = base;
      u.Keys = {key};
    };
  }
  const std::string apply = Env("VELMO_TEST_APPLY_UPDATE");
  if (apply == "1" || apply.starts_with("/")) {
    o.started = [apply](std::vector<shell::Operation> ops) {
      if (apply != "1") {
        int fd = ::open(apply.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return;  // an earlier window of the test did it
        ::close(fd);
      }
      std::thread([ops = std::move(ops)] {
        auto call = [&](const std::string& name) -> std::string {
          for (const auto& op : ops)
            if (op.name == name) {
              auto r = op.call("[]");
              return r ? "ok " + *r : "failed " + r.error();
            }
          return "no operation";
        };
        std::string check = call("CheckUpdate");
        std::fprintf(stderr, "test build: CheckUpdate %s\n", check.c_str());
        if (check.find("\"available\":true") == std::string::npos) return;
        std::fprintf(stderr, "test build: ApplyUpdate %s\n", call("ApplyUpdate").c_str());
      }).detach();
    };
  }
  return true;
}();

}  // namespace
}  // namespace velmo::startup
