#include "base/userdirs.h"

#include <charconv>

namespace velmo {

UserDirs LinuxUserDirs(const std::function<std::optional<std::string>(const std::string&)>& env, bool root,
                       const std::function<std::optional<Account>(unsigned uid)>& lookup) {
  UserDirs d;
  if (auto h = env("HOME"); h && !h->empty()) d.Home = *h;
  if (auto uid = env("PKEXEC_UID"); root && uid && !uid->empty()) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(uid->data(), uid->data() + uid->size(), n);
    if (ec == std::errc() && end == uid->data() + uid->size())
      if (auto a = lookup(n); a && !a->Home.empty() && a->Home[0] == '/') {
        d.Home = a->Home;
        d.Owner = std::pair{a->Uid, a->Gid};
      }
  }
  auto absolute = [&](const char* name) -> std::string {
    auto v = env(name);
    return v && !v->empty() && (*v)[0] == '/' ? *v : std::string();
  };
  d.Config = absolute("XDG_CONFIG_HOME");
  if (d.Config.empty() && !d.Home.empty()) d.Config = d.Home + "/.config";
  d.Data = absolute("XDG_DATA_HOME");
  if (d.Data.empty() && !d.Home.empty()) d.Data = d.Home + "/.local/share";
  return d;
}

}  // namespace velmo
