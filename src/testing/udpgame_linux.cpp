#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "testing/udpgame.h"

namespace velmo::testing {

using namespace std::chrono_literals;

Result<std::unique_ptr<Process>> StartUDPSink(const Netns& ns, const AddrPort& at) {
  const std::string ip = at.Addr().ToString();
  if (auto r = ns.RunOk({"ip", "addr", "add", Cat(ip, "/32"), "dev", "lo"}); !r) return Fail(r.error());
  auto server = ns.Start({"python3", "-c",
                          Cat("import socket\n", "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n",
                              "s.bind((\"", ip, "\", ", at.Port(), "))\n", "while True: s.recv(2048)\n")});
  if (!server) return server;
  std::this_thread::sleep_for(300ms);
  return server;
}

std::string UDPSenderScript(const AddrPort& to, bool connected) {
  const std::string dst = Cat("(\"", to.Addr().ToString(), "\", ", to.Port(), ")");
  return Cat("import socket, time\n", "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n",
             connected ? Cat("u.connect(", dst, ")\n") : std::string(), "while True:\n",
             connected ? std::string("    try: u.send(b\"x\")\n") : Cat("    try: u.sendto(b\"x\", ", dst, ")\n"),
             "    except OSError: pass\n", "    time.sleep(0.02)\n");
}

Result<std::unique_ptr<Process>> StartNamed(const Netns& ns, const std::string& dir, const std::string& name,
                                            const std::string& script) {
  const auto exe = std::filesystem::path(dir) / name;
  std::error_code ec;
  std::filesystem::create_symlink("/usr/bin/python3", exe, ec);
  if (ec) return Fail(Errc::IO, Cat("link ", exe.string(), ": ", ec.message()));
  return ns.Start({exe.string(), "-c", script});
}

}  // namespace velmo::testing
