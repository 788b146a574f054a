#include "simctl.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "probe/udpecho.h"

namespace velmo::e2e {

using nlohmann::json;

Sim::Sim(std::string base) : base_(std::move(base)) {
  std::string hp = base_.starts_with("http://") ? base_.substr(7) : base_;
  auto ap = AddrPort::Parse(hp);
  if (ap) {
    host_ = ap->Addr().ToString();
    port_ = ap->Port();
  }
}

Result<std::string> Sim::call(const std::string& method, const std::string& path, const std::string& body) {
  httplib::Client c(host_, port_);
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  httplib::Result r = method == "GET"      ? c.Get(path)
                      : method == "DELETE" ? c.Delete(path)
                                           : c.Post(path, body, "application/json");
  if (!r) return Fail(Errc::Unavailable, Cat(method, " ", path, ": ", httplib::to_string(r.error())));
  if (r->status != 200) return Fail(Errc::IO, Cat(method, " ", path, ": status ", r->status, ": ", r->body));
  return r->body;
}

Result<void> Sim::Reset() {
  auto r = call("POST", "/sim/reset", "{}");
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::int64_t> Sim::SetGate(const std::string& edge, const std::string& part, bool silent) {
  auto r = call("POST", "/sim/gate", json{{"edge", edge}, {"part", part}, {"silent", silent}}.dump());
  if (!r) return Fail(r.error());
  return json::parse(*r).value("at_ns", std::int64_t{0});
}

Result<Gate> Sim::GateOf(const std::string& edge, const std::string& part) {
  auto r = call("GET", "/sim/gates", "");
  if (!r) return Fail(r.error());
  for (const auto& g : json::parse(*r))
    if (g["edge"] == edge && g["part"] == part)
      return Gate{g["silent"], g["forwarded"], g["replies"], g["dropped"], g["first_reply_ns"]};
  return Fail(Errc::NotFound, Cat("no gate ", edge, "/", part));
}

Result<void> Sim::Script(const std::string& body) {
  auto r = call("POST", "/sim/script", body);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::vector<Recorded>> Sim::Requests(std::uint64_t since) {
  auto r = call("GET", Cat("/sim/requests?since=", since), "");
  if (!r) return Fail(r.error());
  std::vector<Recorded> out;
  for (const auto& q : json::parse(*r))
    out.push_back(Recorded{q["seq"], q["method"], q["path"], q["token"].is_string() ? q["token"].get<std::string>() : "",
                           q["body"].dump(), q["status"]});
  return out;
}

std::uint64_t Sim::LastSeq() {
  auto all = Requests(0);
  return all && !all->empty() ? all->back().seq : 0;
}

Result<std::vector<std::string>> Sim::Connected() {
  auto r = call("GET", "/sim/devices", "");
  if (!r) return Fail(r.error());
  std::vector<std::string> out;
  for (const auto& d : json::parse(*r))
    if (!d.value("edge", std::string()).empty()) out.push_back(d.value("id", std::string()));
  return out;
}

std::optional<AddrPort> EchoSeen(const AddrPort& target, int tries) {
  auto p = probe::DialUDPEcho(*Context::Background(), target.ToString(), 64);
  if (!p) return std::nullopt;
  for (int i = 1; i <= tries; ++i) {
    if (!(*p)->Send(static_cast<std::uint64_t>(i), SystemClock().Wall())) continue;
    auto until = SystemClock().Now() + std::chrono::milliseconds(200);
    while (SystemClock().Now() < until) {
      auto r = (*p)->Recv(until);
      if (!r) break;
      if (r->Observed.IsValid()) {
        (*p)->Close();
        return r->Observed;
      }
    }
  }
  (*p)->Close();
  return std::nullopt;
}

bool Eventually(const std::function<bool()>& ready, Duration limit, Duration step) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
}

int RunInsideSim(const std::string& sim, const std::string& scenario, int argc, char** argv) {
  std::vector<std::string> args = {sim, "--scenario", scenario, "--die-with-parent", "--",
                                   std::filesystem::read_symlink("/proc/self/exe").string()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(cargs[0], cargs.data());
    std::perror("exec velmo-sim");
    ::_exit(127);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

}  // namespace velmo::e2e
