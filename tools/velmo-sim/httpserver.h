// The simulated service's HTTP side: plain HTTP on one address, each request
// handed to the Service and its answer written back, held back first when
// the answer asks for a delay (cut short when the server stops).
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/netaddr.h"
#include "gate_linux.h"
#include "service.h"

namespace velmo::sim {

class HTTPServer {
 public:
  // Listens on addr (port 0: any). The listening socket is made on bind_in's
  // thread, inside its namespace, when given.
  static Result<std::unique_ptr<HTTPServer>> Start(Service& svc, const AddrPort& addr, GateLoop* bind_in);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  AddrPort Address() const;

 private:
  struct Impl;
  explicit HTTPServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::sim
