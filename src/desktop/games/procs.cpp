// The names the running processes answer to, from the process tables
// (procnet: /proc on Linux, a Toolhelp snapshot on Windows), as the add
// window, split mode and traffic learning name them (procnet::CommandTree).
#include "desktop/games/games.h"
#include "procnet/procnet.h"

namespace velmo::desktop {
namespace {

class ProcTable final : public ProcessSource {
 public:
  Result<std::vector<std::string>> Names() override {
    procnet::Processes p = procnet::CommandTree();
    if (p.names.empty()) return Fail(Errc::IO, "the process list cannot be taken");
    std::vector<std::string> out;
    out.reserve(p.names.size());
    for (auto& [pid, name] : p.names)
      if (!name.empty()) out.push_back(std::move(name));
    for (auto& [pid, others] : p.others)
      for (std::string& name : others) out.push_back(std::move(name));
    return out;
  }
};

}  // namespace

std::shared_ptr<ProcessSource> NewProcessSource() { return std::make_shared<ProcTable>(); }

}  // namespace velmo::desktop
