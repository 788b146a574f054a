#include "velmo/elevate.h"

#include <gtest/gtest.h>

#include <map>

#include "velmo/install.h"

namespace velmo::startup {
namespace {

TEST(Elevate, PkexecKeepsTheDisplayAsArguments) {
  std::map<std::string, std::string> env{
      {"DISPLAY", ":1"}, {"XAUTHORITY", "/run/user/1000/.Xauth x"}, {"WAYLAND_DISPLAY", "wayland-0"},
      {"XDG_RUNTIME_DIR", "/run/user/1000"}, {"LD_PRELOAD", "/tmp/evil.so"}};
  auto look = [&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // The user's folders are not the caller's to name: root finds them.
  env["XDG_CONFIG_HOME"] = "/opt";
  env["XDG_DATA_HOME"] = "/home/other/.local/share";
  auto argv = PkexecArgv("/opt/a=b/velmo", {"--api", "http://x/; rm -rf /", "--debug"}, look);
  EXPECT_EQ(argv, (std::vector<std::string>{"pkexec", "/usr/bin/env", "DISPLAY=:1", "XAUTHORITY=/run/user/1000/.Xauth x",
                                            "WAYLAND_DISPLAY=/run/user/1000/wayland-0",
                                            "/bin/sh", "-c", "exec \"$0\" \"$@\"", "/opt/a=b/velmo", "--api",
                                            "http://x/; rm -rf /", "--debug"}));
  auto bare = PkexecArgv("/v", {}, [](const std::string&) { return std::nullopt; });
  EXPECT_EQ(bare, (std::vector<std::string>{"pkexec", "/usr/bin/env", "/bin/sh", "-c", "exec \"$0\" \"$@\"", "/v"}));
}

TEST(Elevate, CancelledIsItsOwnKind) {
  EXPECT_TRUE(IsCancelled(Cancelled()));
  EXPECT_EQ(Cancelled().Text(), "cancelled");
  EXPECT_FALSE(IsCancelled(Error(Errc::IO, "cancelled")));
}

TEST(Install, AutostartEntryQuotesThePath) {
  // The Exec value is read twice: as a string (backslashes escaped) and then
  // as the quoted argument ('"', '`', '$' and '\\' escaped).
  EXPECT_EQ(AutostartEntry("/opt/my $dir/ve\"lmo"),
            "[Desktop Entry]\nType=Application\nName=Velmo\nComment=Velmo: ниже пинг в играх\n"
            "Exec=\"/opt/my \\\\$dir/ve\\\\\"lmo\"\nPath=/opt/my $dir\nIcon=velmo\nTerminal=false\n"
            "Categories=Game;Network;\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(AutostartEntry("/opt/a\nExec=/bin/evil/velmo"), "");  // no entry can start it
  EXPECT_FALSE(RunningInstalled());  // the test program is not the installed copy
}

}  // namespace
}  // namespace velmo::startup
