// velmo-wg [-f] IFNAME: a userspace WireGuard (AmneziaWG) daemon in the
// foreground. It creates the TUN device IFNAME and serves the standard
// configuration protocol on /var/run/wireguard/IFNAME.sock, so that `wg`
// configures and shows it. SIGINT and SIGTERM end it cleanly.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/strings.h"
#include "control.h"
#include "wg/bind/bind_linux.h"
#include "wg/device.h"
#include "wg/tun/tun.h"

using namespace velmo;

namespace {

int Usage() {
  std::fprintf(stderr, "usage: velmo-wg [-f] IFNAME\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ifname;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-f" || a == "--foreground") continue;
    if (!a.empty() && a[0] == '-') return Usage();
    if (!ifname.empty()) return Usage();
    ifname = a;
  }
  if (ifname.empty()) return Usage();

  // Signals are taken by the main loop alone: block them before any thread
  // starts, so every thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);

  const char* level = std::getenv("LOG_LEVEL");
  bool verbose = level && (std::string(level) == "verbose" || std::string(level) == "debug");

  auto tun = wg::CreateTun(ifname, 1420);
  if (!tun) {
    std::fprintf(stderr, "velmo-wg: %s\n", tun.error().Text().c_str());
    return 1;
  }
  wg::DeviceLogger log;
  if (verbose) log.verbose = [](std::string_view s) { std::fprintf(stderr, "velmo-wg: %.*s\n", int(s.size()), s.data()); };
  log.error = [](std::string_view s) { std::fprintf(stderr, "velmo-wg: error: %.*s\n", int(s.size()), s.data()); };
  wg::Device dev(std::shared_ptr<wg::Tun>(std::move(*tun)), wg::NewLinuxBind(), log);
  ::mkdir("/var/run/wireguard", 0755);
  auto sock = wgtool::ControlSocket::Listen(Cat("/var/run/wireguard/", ifname, ".sock"), dev);
  if (!sock) {
    std::fprintf(stderr, "velmo-wg: %s\n", sock.error().Text().c_str());
    dev.Close();
    return 1;
  }
  std::fprintf(stderr, "velmo-wg: %s running\n", ifname.c_str());

  int status = 0;
  for (;;) {
    pollfd p[2] = {{(*sock)->Fd(), POLLIN, 0}, {sfd, POLLIN, 0}};
    int n = ::poll(p, 2, 1000);
    if (n < 0 && errno != EINTR) break;
    if (p[1].revents) {
      signalfd_siginfo si;
      [[maybe_unused]] auto r = ::read(sfd, &si, sizeof si);
      if (si.ssi_signo == SIGPIPE) continue;
      std::fprintf(stderr, "velmo-wg: shutting down\n");
      break;
    }
    if (p[0].revents) (*sock)->AcceptOne();
    if (!dev.Running()) {
      std::fprintf(stderr, "velmo-wg: the TUN device is gone\n");
      status = 1;
      break;
    }
  }
  sock->reset();  // clients end before the device closes
  dev.Close();
  return status;
}
