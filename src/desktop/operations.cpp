#include "desktop/operations.h"

#include "apitypes/apitypes_json.h"
#include "base/jsonx.h"
#include "desktop/estimate.h"
#include "desktop/live.h"

namespace velmo::desktop {

namespace {

using json::Json;
using Out = std::expected<std::string, std::string>;

// The page's arguments.
class Args {
 public:
  static std::expected<Args, std::string> Parse(std::string_view text) {
    Args a;
    if (TrimSpace(text).empty()) return a;
    a.j_ = Json::parse(text, nullptr, false);
    if (a.j_.is_discarded() || !(a.j_.is_array() || a.j_.is_null()))
      return std::unexpected(std::string("error|the arguments are not a JSON array"));
    return a;
  }

  // Argument i as text; missing or null gives "".
  std::expected<std::string, std::string> Text(std::size_t i) const {
    const Json* v = at(i);
    if (!v) return std::string();
    if (!v->is_string()) return std::unexpected(Cat("error|argument ", i + 1, ": want text"));
    return v->get<std::string>();
  }
  // Argument i as a list of texts; missing or null gives none.
  std::expected<std::vector<std::string>, std::string> Texts(std::size_t i) const {
    std::vector<std::string> out;
    const Json* v = at(i);
    if (!v) return out;
    if (!v->is_array()) return std::unexpected(Cat("error|argument ", i + 1, ": want a list of texts"));
    for (const auto& e : *v) {
      if (!e.is_string()) return std::unexpected(Cat("error|argument ", i + 1, ": want a list of texts"));
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  std::expected<bool, std::string> Bool(std::size_t i) const {
    const Json* v = at(i);
    if (!v) return false;
    if (!v->is_boolean()) return std::unexpected(Cat("error|argument ", i + 1, ": want true or false"));
    return v->get<bool>();
  }

 private:
  const Json* at(std::size_t i) const {
    if (!j_.is_array() || i >= j_.size() || j_[i].is_null()) return nullptr;
    return &j_[i];
  }
  Json j_ = Json::array();
};

std::string Str(const std::string& s) { return json::Dump(Json(s)); }

Out Reject(const Error& e) { return std::unexpected(RejectionText(e)); }

template <class F>
OperationFn Op(F f) {
  return [f](std::string_view text) -> Out {
    auto a = Args::Parse(text);
    if (!a) return std::unexpected(a.error());
    return f(*a);
  };
}

#define VELMO_ARG(var, expr)         \
  auto var##_r = (expr);             \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

}  // namespace

std::vector<Operation> Operations(App& app) {
  App* a = &app;
  auto notYet = [](const std::string& name) {
    return [name](std::string_view) -> Out { return std::unexpected(Cat("error|", name, ": эта функция пока не готова")); };
  };
  std::vector<Operation> ops;
  auto add = [&](const char* name, OperationFn f) {
    if (!f) f = notYet(name);
    ops.push_back(Operation{name, std::move(f)});
  };

  add("Version", Op([a](const Args&) -> Out { return Str(a->Version()); }));
  add("Mode", Op([a](const Args&) -> Out { return Str(a->Mode()); }));
  add("Settings", Op([a](const Args&) -> Out { return ToJSON(a->GetSettings()); }));
  add("SetSlowUpdates", Op([a](const Args& x) -> Out {
        VELMO_ARG(on, x.Bool(0));
        a->SetSlowUpdates(on);
        return "null";
      }));
  add("SetWiFiGame", Op([a](const Args& x) -> Out {
        VELMO_ARG(on, x.Bool(0));
        a->SetWiFiGame(on);
        return "null";
      }));
  add("SetRegion", Op([a](const Args& x) -> Out {
        VELMO_ARG(game, x.Text(0));
        VELMO_ARG(region, x.Text(1));
        if (auto r = a->SetRegion(game, region); !r) return Reject(r.error());
        return "null";
      }));
  add("SetLastGame", Op([a](const Args& x) -> Out {
        VELMO_ARG(game, x.Text(0));
        if (auto r = a->SetLastGame(game); !r) return Reject(r.error());
        return "null";
      }));
  add("OpenDocument", Op([a](const Args& x) -> Out {
        VELMO_ARG(name, x.Text(0));
        if (auto r = a->OpenDocument(name); !r) return Reject(r.error());
        return "null";
      }));
  add("RequestCode", Op([a](const Args& x) -> Out {
        VELMO_ARG(email, x.Text(0));
        if (auto r = a->RequestCode(email); !r) return Reject(r.error());
        return "null";
      }));
  add("CodeStatus", Op([a](const Args& x) -> Out {
        VELMO_ARG(email, x.Text(0));
        auto r = a->CodeStatus(email);
        if (!r) return Reject(r.error());
        return ToJSON(*r);
      }));
  auto account = [](const Result<std::optional<AccountView>>& r) -> Out {
    if (!r) return Reject(r.error());
    if (!*r) return "null";
    return EncodeAccount(**r);
  };
  add("Login", Op([a, account](const Args& x) -> Out {
        VELMO_ARG(email, x.Text(0));
        VELMO_ARG(code, x.Text(1));
        return account(a->Login(email, code));
      }));
  add("Logout", Op([a](const Args&) -> Out {
        a->Logout();
        return "null";
      }));
  add("Account", Op([a, account](const Args&) -> Out { return account(a->Account()); }));
  add("RemoveDevice", Op([a](const Args& x) -> Out {
        VELMO_ARG(dev, x.Text(0));
        if (auto r = a->RemoveDevice(dev); !r) return Reject(r.error());
        return "null";
      }));
  for (const char* n : {"CheckUpdate", "ApplyUpdate", "UpdateStatus", "InstallInfo", "ChooseInstallDir", "Install",
                        "LaunchInstalled"})
    add(n, nullptr);
  add("LastExit", Op([a](const Args&) -> Out {
        auto v = a->LastExit();
        return v ? EncodeLastExit(*v) : std::string("null");
      }));
  add("SendReport", Op([a](const Args& x) -> Out {
        VELMO_ARG(note, x.Text(0));
        auto r = a->SendReport(note);
        if (!r) return Reject(r.error());
        return Str(*r);
      }));
  add("Diagnose", Op([a](const Args& x) -> Out {
        VELMO_ARG(note, x.Text(0));
        auto r = a->Diagnose(note);
        if (!r) return Reject(r.error());
        return Str(*r);
      }));
  add("Games", Op([a](const Args&) -> Out {
        auto r = a->Games();
        if (!r) return Reject(r.error());
        return ToJSON(*r);
      }));
  add("Running", Op([a](const Args&) -> Out {
        Json ids = Json::array();
        for (const auto& id : a->Running()) ids.push_back(id);
        return json::Dump(ids);
      }));
  for (const char* n : {"LearnProcesses", "LearnStart", "LearnGame", "LearnState", "LearnCancel",
                        "GameServers"})
    add(n, nullptr);
  add("Start", Op([a](const Args& x) -> Out {
        VELMO_ARG(game, x.Text(0));
        VELMO_ARG(region, x.Text(1));
        VELMO_ARG(apps, x.Texts(2));
        auto r = startPlay(*a, game, region, apps);
        if (!r) return Reject(r.error());
        return ToJSON(*r);
      }));
  add("Stop", Op([a](const Args&) -> Out {
        auto r = stopPlay(*a);
        if (!r) return Reject(r.error());
        return ToJSON(*r);
      }));
  add("Live", Op([a](const Args&) -> Out { return ToJSON(Live(*a)); }));
  add("Network", Op([a](const Args& x) -> Out {
        VELMO_ARG(fresh, x.Bool(0));
        auto r = a->Network(fresh);
        if (!r) return Reject(r.error());
        return EncodeNetwork(**r);
      }));
  add("Estimate", Op([a](const Args& x) -> Out {
        VELMO_ARG(game, x.Text(0));
        VELMO_ARG(fresh, x.Bool(1));
        auto r = a->Estimate(game, fresh);
        if (!r) return Reject(r.error());
        return EncodeEstimate(**r);
      }));
  for (const char* n : {"MainState", "MainPower", "MainAdd",
                        "MainAddFound", "MainRemove", "MainToggle", "MainRoute", "MainCandidates"})
    add(n, nullptr);
  add("SetWholeGames", Op([a](const Args& x) -> Out {
        VELMO_ARG(on, x.Bool(0));
        a->SetWholeGames(on);
        return "null";
      }));

  // Later parts put their own operations in place of the table's.
  for (auto& op : ops)
    if (auto it = app.opts.env.hooks.operations.find(op.name); it != app.opts.env.hooks.operations.end())
      op.call = it->second(app);
  return ops;
}

}  // namespace velmo::desktop
