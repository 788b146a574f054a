// The learn dialog's page operations, for Hooks::operations.
#include "base/jsonx.h"
#include "base/strings.h"
#include "desktop/learn.h"

namespace velmo::desktop {

namespace {

using Out = std::expected<std::string, std::string>;

// The page's text arguments; missing or null ones are empty.
std::expected<std::vector<std::string>, std::string> texts(std::string_view args, std::size_t n) {
  // Sized to n up front, so callers may index every argument they asked for, whatever the page
  // sent.
  std::vector<std::string> out(n);
  // Blank text counts as no arguments and gives n empty strings.
  if (TrimSpace(args).empty()) return out;
  // Parsing without exceptions: broken JSON comes back as a discarded value and is rejected
  // together with objects, numbers and other non-arrays. A plain null passes and leaves all
  // arguments empty.
  auto j = json::Json::parse(args, nullptr, false);
  if (j.is_discarded() || !(j.is_array() || j.is_null()))
    return std::unexpected(std::string("error|the arguments are not a JSON array"));
  // Arguments beyond n are ignored. With n = 3, ["x.exe",null] gives "x.exe" and two empty
  // strings.
  for (std::size_t i = 0; i < n && j.is_array() && i < j.size(); ++i) {
    if (j[i].is_null()) continue;
    // Counted from 1 for the message: [1] gives "argument 1: want text".
    if (!j[i].is_string()) return std::unexpected(Cat("error|argument ", i + 1, ": want text"));
    out[i] = j[i].get<std::string>();
  }
  return out;
}

Out reject(const Error& e) { return std::unexpected(RejectionText(e)); }

}  // namespace

// Each entry is a factory: given an App, it returns the handler bound to it. That handler keeps
// the App by plain pointer, so the App has to outlive it, while parts are shared by all handlers.
void InstallLearnOperations(Hooks& hooks, LearnParts parts) {
  auto p = std::make_shared<const LearnParts>(std::move(parts));
  auto& ops = hooks.operations;
  ops["LearnProcesses"] = [p](App& app) -> OperationFn {
    return [p, a = &app](std::string_view args) -> Out {
      // With n = 0 nothing is read, but text that is not a JSON array is still rejected.
      if (auto x = texts(args, 0); !x) return std::unexpected(x.error());
      auto r = LearnProcesses(*a, *p);
      if (!r) return reject(r.error());
      return ToJSON(*r);
    };
  };
  ops["LearnStart"] = [p](App& app) -> OperationFn {
    return [p, a = &app](std::string_view args) -> Out {
      auto x = texts(args, 3);
      if (!x) return std::unexpected(x.error());
      if (auto r = LearnStart(*a, *p, (*x)[0], (*x)[1], (*x)[2]); !r) return reject(r.error());
      return "null";
    };
  };
  ops["LearnGame"] = [p](App& app) -> OperationFn {
    return [p, a = &app](std::string_view args) -> Out {
      auto x = texts(args, 2);
      if (!x) return std::unexpected(x.error());
      if (auto r = LearnGame(*a, *p, (*x)[0], (*x)[1]); !r) return reject(r.error());
      return "null";
    };
  };
  ops["LearnState"] = [](App& app) -> OperationFn {
    return [a = &app](std::string_view args) -> Out {
      if (auto x = texts(args, 0); !x) return std::unexpected(x.error());
      return ToJSON(LearnState(*a));
    };
  };
  ops["LearnCancel"] = [](App& app) -> OperationFn {
    return [a = &app](std::string_view args) -> Out {
      if (auto x = texts(args, 0); !x) return std::unexpected(x.error());
      LearnCancel(*a);
      return "null";
    };
  };
  ops["GameServers"] = [p](App& app) -> OperationFn {
    return [p, a = &app](std::string_view args) -> Out {
      auto x = texts(args, 1);
      if (!x) return std::unexpected(x.error());
      auto v = GameServers(*a, *p, (*x)[0]);
      // Nothing found is a normal answer and goes out as JSON null, not as an error.
      if (!v) return "null";
      json::Json list = json::Json::array();
      for (const auto& s : v->List) list.push_back({{"id", s.ID}, {"city", s.City}, {"ping", s.Ping}});
      json::Json j = {{"list", std::move(list)}, {"at", v->At}};
      if (!v->Entry.empty()) j["entry"] = v->Entry;
      return json::Dump(j);
    };
  };
}

}  // namespace velmo::desktop
