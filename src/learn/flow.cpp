/*
 * Turns the rows found by learning into display lines and into targets, and chooses which program
 * names to listen for. Display and targets share one classification, where an empty class means no
 * rule excludes the row. Display also weighs web-like rows against the rest of the list, while the
 * targets go by class alone.
 */
#include "learn/flow.h"

#include <algorithm>

#include "base/strings.h"
#include "rules/classes.h"

namespace velmo::learn {

namespace {

// Changes ASCII letters only; other bytes pass through as they are.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string classOf(const Found& f) { return rules::LearnSkip(f.Addr.Addr(), f.Addr.Port(), f.Proto); }

}  // namespace

std::vector<FoundView> foundViews(const std::vector<Found>& rows) {
  // The rows are looked at in order until the shown ones are known: those
  // sent (no class, and not web-like where a row is game-like) come first,
  // so once kMaxFoundViews game-like rows are found the rest cannot show.
  // Only the shown rows are written out.
  struct Seen {
    const Found* f;
    std::string cls;
    bool web;
  };
  std::vector<Seen> seen;
  std::size_t gameRows = 0;
  for (const auto& f : rows) {
    Seen s{&f, classOf(f), rules::IsWeb(f.Proto, f.Addr.Port())};
    if (s.cls.empty() && !s.web) ++gameRows;
    seen.push_back(std::move(s));
    if (gameRows == kMaxFoundViews) break;
  }
  const bool gameLike = gameRows > 0;
  std::vector<FoundView> out;
  auto add = [&](const Seen& s, std::string why) {
    FoundView v;
    v.Addr = Cat(s.f->Addr.Addr().Unmap(), ":", s.f->Addr.Port());
    v.Proto = upper(s.f->Proto);
    v.Packets = s.f->Packets;
    v.Why = std::move(why);
    v.Skip = !v.Why.empty();
    out.push_back(std::move(v));
  };
  // A class reason wins over the web one. A web-like row is marked skipped only beside a game-like
  // row: alone it is shown without a reason, but next to one it gets the launcher text.
  auto why = [&](const Seen& s) -> std::string {
    if (s.cls == "fake-ip") return "адрес подменил другой VPN";
    if (s.cls == "service") return "служба Windows, не ускоряем";
    if (s.cls == "not-game") return "мессенджер или сайт, не ускоряем";
    if (gameLike && s.web) return "лаунчер или сайт, не ускоряем";
    return {};
  };
  // The first pass adds rows without a reason, the second those with one, each in input order; the
  // size limit spans both.
  for (bool skipped : {false, true})
    for (const Seen& s : seen) {
      if (out.size() == kMaxFoundViews) return out;
      std::string w = why(s);
      if (w.empty() != skipped) add(s, std::move(w));
    }
  return out;
}

std::vector<apitypes::LearnedTarget> learnTargets(const std::vector<Found>& rows, bool& fakeIP) {
  std::vector<apitypes::LearnedTarget> out;
  // Reset on entry, so a caller's old value never survives; one fake-ip row is enough to set it.
  fakeIP = false;
  for (const auto& f : rows) {
    std::string cls = classOf(f);
    if (cls.empty()) out.push_back(f);
    else if (cls == "fake-ip") fakeIP = true;
  }
  return out;
}

// On input, picked allows the catalog to override the running name. The first catalog name found
// running is returned alone and clears picked. If none runs, the result is the running name
// followed by the catalog names that differ from it after case folding, and picked stays true.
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
