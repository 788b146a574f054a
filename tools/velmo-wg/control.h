// The control socket of velmo-wg: the cross-platform WireGuard configuration
// protocol on a UNIX stream socket. A request is "set=1\n" with key=value
// lines, or "get=1\n", each ended by a blank line; the answer ends with
// "errno=N\n\n": 0 on success, else a negated errno value.
//
// Clients are served at once, each on its own thread (up to kMaxClients);
// a request must arrive whole within kRequestTime of the wait for it, and
// one longer than kMaxRequest is answered with -EMSGSIZE and its connection
// closed. Set requests are parsed against the obfuscation in force and
// applied one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "wg/device.h"

namespace velmo::wgtool {

// The errno value (positive) that a failed configuration call answers with,
// negated on the wire.
int ErrnoOf(const Error& e);

// One request's answer: the "get" text or nothing, then the errno line.
std::string Answer(wg::Device& dev, std::mutex& set_mu, std::string_view request);

class ControlSocket {
 public:
  static constexpr std::size_t kMaxClients = 32;
  static constexpr std::size_t kMaxRequest = std::size_t{16} << 20;
  static constexpr std::chrono::seconds kRequestTime{10};

  // Binds path (replacing a stale socket; Errc::Exists while another daemon
  // answers on it).
  static Result<std::unique_ptr<ControlSocket>> Listen(const std::string& path, wg::Device& dev);
  ~ControlSocket();  // ends and joins every client, removes the socket
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  int Fd() const { return fd_; }
  // Accepts one waiting connection and serves it on a thread of its own.
  void AcceptOne();

 private:
  ControlSocket(int fd, int stop_fd, std::string path, wg::Device& dev)
      : fd_(fd), stop_fd_(stop_fd), path_(std::move(path)), dev_(dev) {}
  void Serve(int client);
  void Reap();

  struct Client {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  int fd_ = -1;
  int stop_fd_ = -1;  // an eventfd: readable once the socket closes
  std::string path_;
  wg::Device& dev_;
  std::mutex set_mu_;
  std::list<Client> clients_;
};

}  // namespace velmo::wgtool
