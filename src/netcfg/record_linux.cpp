#include <sys/stat.h>

#include <fstream>
#include <string>

#include "netcfg/record.h"

namespace velmo::netcfg {

// One record per network namespace: the routes and the interface ids in it
// are that namespace's.
std::string RouteRecordPath() {
  struct stat st{};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return "/run/velmo/routes.json";
  return "/run/velmo/routes-" + std::to_string(st.st_ino) + ".json";
}

std::string BootStamp() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

}  // namespace velmo::netcfg
