#include "testing/xvfb.h"

#include <unistd.h>

#include <filesystem>

#include "base/strings.h"
#include "testing/wait.h"

namespace velmo::testing {

namespace fs = std::filesystem;

Result<std::unique_ptr<Xvfb>> Xvfb::Start(int first) {
  std::unique_ptr<Xvfb> x(new Xvfb());
  for (int n = first + ::getpid() % 300;; ++n)
    if (!fs::exists(Cat("/tmp/.X11-unix/X", n)) && !fs::exists(Cat("/tmp/.X", n, "-lock"))) {
      x->display_ = Cat(":", n);
      break;
    }
  auto p = Process::Start({"/usr/bin/Xvfb", x->display_, "-screen", "0", "1400x900x24", "-nolisten", "tcp"});
  if (!p) return Fail(p.error());
  x->proc_ = std::move(*p);
  const std::string sock = Cat("/tmp/.X11-unix/X", x->display_.substr(1));
  if (!WaitFor([&] { return fs::exists(sock); }, std::chrono::seconds(10)))
    return Fail(Errc::Timeout, Cat("Xvfb ", x->display_, ": no socket after 10 s: ", x->proc_->Output()));
  return x;
}

}  // namespace velmo::testing
