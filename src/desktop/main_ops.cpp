// The main screen's page operations and hooks, for the App's table.
#include "base/jsonx.h"
#include "base/strings.h"
#include "desktop/main_add.h"
#include "desktop/main_last.h"
#include "desktop/main_ops.h"

namespace velmo::desktop {

namespace {

using Out = std::expected<std::string, std::string>;

// The page's arguments: a JSON array; missing or null ones are zero values.
class Args {
 public:
  // Blank text leaves the default empty array. The false passed to parse turns exceptions off, so
  // malformed text comes back as a discarded value and is refused here together with objects and
  // bare values.
  static std::expected<Args, std::string> Parse(std::string_view text) {
    Args a;
    if (TrimSpace(text).empty()) return a;
    a.j_ = json::Json::parse(text, nullptr, false);
    if (a.j_.is_discarded() || !(a.j_.is_array() || a.j_.is_null()))
      return std::unexpected(std::string("error|the arguments are not a JSON array"));
    return a;
  }
  // Only a value of the wrong type is an error, and the message counts from one: index 0 is
  // reported as "argument 1".
  std::expected<std::string, std::string> Text(std::size_t i) const {
    const json::Json* v = at(i);
    if (!v) return std::string();
    if (!v->is_string()) return std::unexpected(Cat("error|argument ", i + 1, ": want text"));
    return v->get<std::string>();
  }
  std::expected<bool, std::string> Bool(std::size_t i) const {
    const json::Json* v = at(i);
    if (!v) return false;
    if (!v->is_boolean()) return std::unexpected(Cat("error|argument ", i + 1, ": want true or false"));
    return v->get<bool>();
  }

 private:
  // The bounds must be checked before indexing, since a const array is not extended on access. The
  // pointer leads into j_ and is valid only as long as this Args.
  const json::Json* at(std::size_t i) const {
    if (!j_.is_array() || i >= j_.size() || j_[i].is_null()) return nullptr;
    return &j_[i];
  }
  json::Json j_ = json::Json::array();
};

Out view(const Result<MainView>& r) {
  if (!r) return std::unexpected(RejectionText(r.error()));
  return EncodeMainView(*r);
}

// Binding happens in two steps: the outer function ties f to an App, the inner one parses the
// arguments at call time and reaches f only when they parse. The App is kept by pointer and must
// outlive the operation.
template <class F>
std::function<OperationFn(App&)> op(F f) {
  return [f](App& app) -> OperationFn {
    return [f, a = &app](std::string_view text) -> Out {
      auto x = Args::Parse(text);
      if (!x) return std::unexpected(x.error());
      return f(*a, *x);
    };
  };
}

// A macro, because its return has to leave the calling lambda. It expands to several statements,
// so it cannot be the body of an if without braces.
#define MAIN_ARG(var, expr)                              \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

}  // namespace

// mainOf takes mainParts when it first makes the state, so this has to run before the main screen
// is first used.
void InstallMainOperations(Hooks& hooks, MainParts parts) {
  hooks.mainParts = std::make_shared<const MainParts>(std::move(parts));
  // Called without a time limit, so this hook waits for the operation under way and joins the
  // tasks.
  hooks.mainShutdown = [](App& a) { mainShutdown(a); };
  hooks.rememberLast = [](App& a, LiveSession& s, const RawJSON& summary) { rememberLast(a, s, summary); };
  auto& ops = hooks.operations;
  ops["MainState"] = op([](App& a, const Args&) -> Out { return EncodeMainView(MainStateView(a)); });
  // A missing or null argument reads as false, so a call with "[]" turns the main screen off.
  ops["MainPower"] = op([](App& a, const Args& x) -> Out {
    MAIN_ARG(on, x.Bool(0));
    return view(MainPower(a, on));
  });
  ops["MainAdd"] = op([](App& a, const Args& x) -> Out {
    MAIN_ARG(id, x.Text(0));
    MAIN_ARG(name, x.Text(1));
    MAIN_ARG(exe, x.Text(2));
    return view(MainAdd(a, id, name, exe));
  });
  ops["MainAddFound"] = op([](App& a, const Args&) -> Out { return view(MainAddFound(a)); });
  ops["MainRemove"] = op([](App& a, const Args& x) -> Out {
    MAIN_ARG(id, x.Text(0));
    return view(MainRemove(a, id));
  });
  ops["MainToggle"] = op([](App& a, const Args& x) -> Out {
    MAIN_ARG(id, x.Text(0));
    MAIN_ARG(on, x.Bool(1));
    return view(MainToggle(a, id, on));
  });
  ops["MainRoute"] = op([](App& a, const Args& x) -> Out {
    MAIN_ARG(id, x.Text(0));
    MAIN_ARG(route, x.Text(1));
    return view(MainRoute(a, id, route));
  });
  // The answer is a candidate list, not the main view, so it is encoded here instead of going
  // through view.
  ops["MainCandidates"] = op([](App& a, const Args& x) -> Out {
    MAIN_ARG(tab, x.Text(0));
    auto r = MainCandidates(a, tab);
    if (!r) return std::unexpected(RejectionText(r.error()));
    return EncodeCandidates(*r);
  });
}

}  // namespace velmo::desktop
