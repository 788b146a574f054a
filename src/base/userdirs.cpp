#include "base/userdirs.h"

#include <charconv>

namespace velmo {
namespace {

// The user id named by the variable, when it is a number.
std::optional<unsigned> UidIn(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

void FromHome(UserDirs& d) {
  d.Config = d.Home + "/.config";
  d.Data = d.Home + "/.local/share";
}

}  // namespace

UserDirs LinuxUserDirs(const std::function<std::optional<std::string>(const std::string&)>& env, bool root,
                       const std::function<std::optional<Account>(unsigned uid)>& lookup) {
  UserDirs d;
  if (root) {
    // Elevated for a user: every place comes from the user database, none
    // from the environment, which the user could have set.
    const auto pkexec = env("PKEXEC_UID"), sudo = env("SUDO_UID");
    if (pkexec || sudo) {
      const std::optional<unsigned> uid = pkexec ? UidIn(pkexec) : UidIn(sudo);
      if (auto a = uid ? lookup(*uid) : std::nullopt; a && a->Home.starts_with('/')) {
        d.Home = a->Home;
        d.Owner = std::pair{a->Uid, a->Gid};
      } else if (auto self = lookup(0); self && self->Home.starts_with('/')) {
        d.Home = self->Home;  // no such user: root's own folders
      }
      if (!d.Home.empty()) FromHome(d);
      return d;
    }
  }
  // The process's own user: its environment is its own.
  if (auto h = env("HOME"); h && !h->empty()) {
    d.Home = *h;
    FromHome(d);
  }
  for (auto [name, to] : {std::pair{"XDG_CONFIG_HOME", &d.Config}, std::pair{"XDG_DATA_HOME", &d.Data}})
    if (auto v = env(name); v && v->starts_with('/')) *to = *v;
  return d;
}

}  // namespace velmo
