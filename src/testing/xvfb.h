// An X server of a test's own, for the tests that open the program's window.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "testing/netns.h"

namespace velmo::testing {

// Xvfb on a display number no other server holds (1400x900, 24 bits, no
// TCP). Destroying it ends the server.
class Xvfb {
 public:
  // Starts the server, on the first free display from first plus this
  // process's id modulo 300, and waits up to 10 s for its socket.
  static Result<std::unique_ptr<Xvfb>> Start(int first = 100);
  // ":N", as DISPLAY takes it.
  const std::string& Display() const { return display_; }

 private:
  Xvfb() = default;
  std::string display_;
  std::unique_ptr<Process> proc_;
};

}  // namespace velmo::testing
