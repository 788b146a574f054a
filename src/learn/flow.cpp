#include "learn/flow.h"

#include <algorithm>

#include "base/strings.h"
#include "rules/classes.h"

namespace velmo::learn {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string classOf(const Found& f) { return rules::LearnSkip(f.Addr.Addr(), f.Addr.Port(), f.Proto); }

}  // namespace

std::vector<FoundView> foundViews(const std::vector<Found>& rows) {
  bool gameLike = std::any_of(rows.begin(), rows.end(), [](const Found& f) {
    return classOf(f).empty() && !rules::IsWeb(f.Proto, f.Addr.Port());
  });
  std::vector<FoundView> out;
  out.reserve(rows.size());
  for (const auto& f : rows) {
    FoundView v;
    v.Addr = Cat(f.Addr.Addr().Unmap(), ":", f.Addr.Port());
    v.Proto = upper(f.Proto);
    v.Packets = f.Packets;
    std::string cls = classOf(f);
    if (cls == "fake-ip") v.Why = "адрес подменил другой VPN";
    else if (cls == "service") v.Why = "служба Windows, не ускоряем";
    else if (cls == "not-game") v.Why = "мессенджер или сайт, не ускоряем";
    else if (gameLike && rules::IsWeb(f.Proto, f.Addr.Port())) v.Why = "лаунчер или сайт, не ускоряем";
    v.Skip = !v.Why.empty();
    out.push_back(std::move(v));
  }
  std::stable_sort(out.begin(), out.end(), [](const FoundView& a, const FoundView& b) { return !a.Skip && b.Skip; });
  if (out.size() > kMaxFoundViews) out.resize(kMaxFoundViews);
  return out;
}

std::vector<apitypes::LearnedTarget> learnTargets(const std::vector<Found>& rows, bool& fakeIP) {
  std::vector<apitypes::LearnedTarget> out;
  fakeIP = false;
  for (const auto& f : rows) {
    std::string cls = classOf(f);
    if (cls.empty()) out.push_back(f);
    else if (cls == "fake-ip") fakeIP = true;
  }
  return out;
}

std::vector<std::string> listenNames(const std::string& running, bool& picked, const std::vector<std::string>& catalog,
                                     const std::function<bool(std::string_view)>& isRunning) {
  if (!picked || catalog.empty()) return {running};
  for (const auto& n : catalog)
    if (isRunning(n)) {
      picked = false;
      return {n};
    }
  std::vector<std::string> out{running};
  for (const auto& n : catalog)
    if (foldCase(n) != foldCase(running)) out.push_back(n);
  return out;
}

}  // namespace velmo::learn
