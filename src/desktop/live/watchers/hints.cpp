/*
 * Writes the user's chosen region into a game's own INI settings file and later puts the old value
 * back. The table gives each game a file pattern, a section and key, and the value for each
 * region; expandHint turns the pattern into real paths under Documents. Each path then goes
 * through openChecked, and getINI and setINI work on the one open file it returns. A change is
 * recorded in the HintPlace's list under its mutex, and restoreGameHints later works from those
 * records alone. The overloads on App only build a HintPlace and pass it on.
 */
#include "desktop/live/watchers/hints.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/strings.h"
#include "base/userdirs.h"
#include "desktop/core/app.h"
#include "desktop/live/region_city.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

namespace fs = std::filesystem;

// Built on the first call and kept until the program ends, so references and iterators into it
// stay valid for callers. A region without an entry in values is treated like an automatic one.
const std::map<std::string, GameHint>& gameHints() {
  static const std::map<std::string, GameHint> table = {
      {"r6",
       GameHint{
           {"My Games", "Rainbow Six - Siege", "*", "GameSettings.ini"},
           "ONLINE",
           "DataCenterHint",
           "default",
           {
               {"stockholm", "gamelift/eu-north-1"},
               {"frankfurt", "gamelift/eu-central-1"},
               {"london", "gamelift/eu-west-2"},
               {"dublin", "gamelift/eu-west-1"},
               {"paris", "gamelift/eu-west-3"},
               {"milan", "gamelift/eu-south-1"},
               {"dubai", "playfab/uaenorth"},
           },
       }},
  };
  return table;
}

std::string hintGlob(const GameHint& h) {
  fs::path p;
  for (const auto& c : h.glob) p /= c;
  return p.string();
}

// ---- the INI file ----

INILines splitLines(std::string_view content) {
  INILines out;
  // A single "\r\n" anywhere decides the ending of added lines, even in a file that mixes both.
  // Lines already there keep their own.
  out.eol = content.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t nl = content.find('\n', start);
    // The line break stays with its line, so joining the lines gives the content back byte for
    // byte: "a\r\nb" becomes "a\r\n" and "b". A final line break does not produce an empty last
    // line.
    std::size_t end = nl == std::string_view::npos ? content.size() : nl + 1;
    out.lines.emplace_back(content.substr(start, end - start));
    start = end;
  }
  return out;
}

namespace {

bool equalFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

// The line's ending: "\r\n", "\n" or "" for a last line without one.
std::string_view ending(std::string_view line) {
  if (line.ends_with("\r\n")) return "\r\n";
  if (line.ends_with('\n')) return "\n";
  return "";
}

// Matches one path component against a pattern of "*" and "?".
bool matchName(std::string_view pat, std::string_view name) {
  // star is the place of the last "*" passed in the pattern, and mark is where in the name the
  // text after that star is being tried.
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the rest is tried again. With
      // "a*c" and "abcc" the star first takes "b", then "bc", and the final "c" matches.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The name is used up, so what is left of the pattern may only be stars: "a*" matches "a", "a?"
  // does not.
  return p == pat.size();
}

bool wild(std::string_view c) { return c.find_first_of("*?") != std::string_view::npos; }

// Iterating a path yields an empty last element after a trailing separator. Dropping it lets
// "/a/b/" and "/a/b" give the same list, so lists can be compared by size.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

INIPlace findINI(const std::vector<std::string>& lines, std::string_view section, std::string_view key) {
  INIPlace out;
  // Stays empty until the first header, so keys above it belong to no named section.
  std::string current;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = TrimSpace(lines[i]);
    if (t.starts_with('[') && t.ends_with(']') && t.size() >= 2) {
      current = std::string(TrimSpace(t.substr(1, t.size() - 2)));
      // Only the first header is remembered, as the place for a new key, but the search for the
      // key goes on through later sections of the same name.
      if (!out.section && equalFold(current, section)) out.section = i;
      continue;
    }
    if (t.starts_with(';') || t.starts_with('#')) continue;
    if (!equalFold(current, section)) continue;
    std::size_t eq = t.find('=');
    if (eq != std::string_view::npos && equalFold(TrimSpace(t.substr(0, eq)), key)) {
      // The first matching line wins. A later duplicate of the key is neither read nor changed.
      out.key = i;
      return out;
    }
  }
  return out;
}

std::string iniValue(std::string_view line) {
  // Only the first "=" splits, so "k = a=b" gives "a=b". A comment after the value stays part of
  // it, and hintValueOK then refuses it for its space or semicolon.
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return "";
  return std::string(TrimSpace(line.substr(eq + 1)));
}

bool hintValueOK(std::string_view value) {
  // Holds for empty text as well, which is how the old value of an absent key passes.
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./:").find(c) != std::string_view::npos;
  });
}

Result<std::string> getINI(HintFile& file, std::string_view section, std::string_view key) {
  auto data = file.Read();
  if (!data) return Fail(data.error());
  INILines f = splitLines(*data);
  INIPlace at = findINI(f.lines, section, key);
  // An absent key and a key with nothing after "=" give the same empty text, so callers cannot
  // tell them apart.
  if (!at.key) return std::string();
  return iniValue(f.lines[*at.key]);
}

Result<std::string> setINI(HintFile& file, std::string_view section, std::string_view key, std::string_view value) {
  if (!hintValueOK(value)) return Fail(Errc::Invalid, Cat(Quote(value), " is not a value a setting may hold"));
  auto data = file.Read();
  if (!data) return Fail(data.error());
  // Text in UTF-16 has zero bytes between its ASCII letters. Such a file is refused here, since
  // splitting and joining it as bytes would damage it.
  if (data->find('\0') != std::string::npos) return Fail(Errc::Invalid, "not a text settings file");
  INILines f = splitLines(*data);
  INIPlace at = findINI(f.lines, section, key);
  std::string was;
  if (at.key) {
    std::string& line = f.lines[*at.key];
    was = iniValue(line);
    // Nothing is rewritten when the value already stands there. The caller sees this as a returned
    // value equal to the one it asked for.
    if (was == value) return was;
    // The line is built anew, so indentation, spaces around "=" and the key's old spelling go.
    // Only its line ending is kept.
    line = Cat(key, "=", value, ending(line));
  } else if (!at.section) {
    // Without this the new header would be glued to the end of an unfinished last line and would
    // not be read as a header.
    if (!f.lines.empty() && ending(f.lines.back()).empty()) f.lines.back() += f.eol;
    f.lines.push_back(Cat("[", section, "]", f.eol));
    f.lines.push_back(Cat(key, "=", value, f.eol));
  } else {
    std::string& header = f.lines[*at.section];
    if (ending(header).empty()) header += f.eol;
    // The key goes right below the header, where it surely belongs to the section. The insert may
    // move the lines, so header must not be used after it.
    f.lines.insert(f.lines.begin() + static_cast<std::ptrdiff_t>(*at.section + 1), Cat(key, "=", value, f.eol));
  }
  // The mode must be readable; the rewrite keeps it.
  if (auto m = file.Mode(); !m) return Fail(m.error());
  std::string out;
  for (const auto& l : f.lines) out += l;
  if (auto w = file.Rewrite(out); !w) return Fail(w.error());
  return was;
}

Result<std::string> getINI(const std::string& path, std::string_view section, std::string_view key) {
  auto f = openFile(path);
  if (!f) return Fail(f.error());
  return getINI(**f, section, key);
}

Result<std::string> setINI(const std::string& path, std::string_view section, std::string_view key,
                           std::string_view value) {
  auto f = openFile(path);
  if (!f) return Fail(f.error());
  return setINI(**f, section, key, value);
}

// ---- where a hint may write ----

std::vector<std::string> expandHint(const std::string& docs, const GameHint& h) {
  // With an empty folder the pattern would be taken relative to the working directory.
  if (docs.empty()) return {};
  // The partial paths found so far. Each round adds one component to each of them, and a wildcard
  // may turn one path into several or none.
  std::vector<fs::path> cur = {fs::path(docs)};
  for (const auto& c : h.glob) {
    std::vector<fs::path> next;
    for (const auto& dir : cur) {
      if (!wild(c)) {
        // A literal component is added without a look at the disk. Paths that turn out not to
        // exist are dropped at the end.
        next.push_back(dir / c);
        continue;
      }
      std::error_code ec;
      fs::directory_iterator it(dir, ec), end;
      std::vector<fs::path> found;
      // A folder that is missing or cannot be listed sets ec and simply adds no paths.
      for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (matchName(c, name)) found.push_back(it->path());
      }
      std::sort(found.begin(), found.end());
      next.insert(next.end(), found.begin(), found.end());
    }
    cur = std::move(next);
  }
  std::vector<std::string> out;
  for (const auto& p : cur) {
    std::error_code ec;
    // Looks at the entry itself, so a link is still listed even when its target is gone.
    // checkHintPath then refuses it with a reason that can be logged.
    if (fs::exists(fs::symlink_status(p, ec))) out.push_back(p.string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> checkHintPath(const std::string& docs, const GameHint& h, const std::string& path) {
  fs::path d(docs), p(path);
  if (docs.empty() || !d.is_absolute()) return Fail(Errc::Permission, "no Documents folder");
  if (!p.is_absolute()) return Fail(Errc::Permission, Cat(Quote(path), " is not a full path"));
  // docs is normalized but path is not, so a ".." in path stays visible and is refused below
  // instead of being folded away.
  std::vector<std::string> dc = components(d.lexically_normal()), pc = components(p);
  // The sizes are compared first, which also keeps std::equal inside pc. For docs
  // "/home/u/Documents" (4 components) and the 4 of the r6 pattern, a path must have exactly 8.
  if (pc.size() != dc.size() + h.glob.size() || !std::equal(dc.begin(), dc.end(), pc.begin()))
    return Fail(Errc::Permission, Cat(Quote(path), " is not a settings file of the game"));
  fs::path walk = d;
  for (std::size_t i = 0; i < h.glob.size(); ++i) {
    const std::string& c = pc[dc.size() + i];
    // "*" would match "." and ".." too, so they are excluded by name.
    if (c == "." || c == ".." || !matchName(h.glob[i], c))
      return Fail(Errc::Permission, Cat(Quote(path), " is not a settings file of the game"));
    walk /= c;
    std::error_code ec;
    // Describes the entry itself and not a link's target; with fs::status the link test below
    // could never be true. Any failed lookup is reported as NotFound.
    fs::file_status st = fs::symlink_status(walk, ec);
    if (ec || !fs::exists(st)) return Fail(Errc::NotFound, Cat(Quote(walk.string()), " does not exist"));
    if (fs::is_symlink(st)) return Fail(Errc::Permission, Cat(Quote(walk.string()), " is a symbolic link"));
    if (i + 1 == h.glob.size() && !fs::is_regular_file(st))
      return Fail(Errc::Permission, Cat(Quote(path), " is not a regular file"));
  }
  return Ok();
}

// ---- the session's event ----

HintEvent hintEvent(const std::string& name, const std::string& city, bool running) {
  // Both events share this note. A game that is already running gets a sentence of its own in
  // front of it.
  std::string note = Cat(texts::kCityInSettings, name, texts::kSearchesOnlyIn, cityIn(city), texts::kNothingClosed);
  if (running)
    return {"warn", Cat(texts::kRestartGame, city),
            Cat(name, texts::kReadsAtStart,
                note)};
  return {"info", Cat(texts::kMatchServer, city), note};
}

Result<std::unique_ptr<HintFile>> openChecked(const std::string& home, const std::string& docs, const GameHint& h,
                                              const std::string& path) {
  if (auto ok = checkHintPath(docs, h, path); !ok) return Fail(ok.error());
  std::vector<std::string> pc = components(fs::path(path));
  std::size_t n = h.glob.size();
  // Passes only the components below docs. The check above has made sure that pc holds at least n
  // of them, so the iterator arithmetic stays in range.
  return openHintFile(home, docs, std::vector<std::string>(pc.end() - static_cast<std::ptrdiff_t>(n), pc.end()));
}

// ---- applying and putting back ----

std::string applyGameHint(HintPlace& p, const std::string& game, const std::string& region) {
  auto hi = gameHints().find(game);
  if (hi == gameHints().end()) return "";
  const GameHint& h = hi->second;
  auto vi = h.values.find(region);
  if (vi == h.values.end() || vi->second.empty()) {
    // Must run before the lock below is taken: restoreGameHints locks the same mutex, and a
    // std::mutex cannot be locked twice by one thread.
    restoreGameHints(p, game);
    return "";
  }
  const std::string& value = vi->second;
  std::string docs = p.documentsDir ? p.documentsDir() : "";
  std::string home = p.homeDir ? p.homeDir() : "";
  std::vector<std::string> files = expandHint(docs, h);

  // Held over the file work and the save, so the records and the files change together for others
  // who take this lock.
  std::lock_guard lk(*p.mu);
  // handled means that some file now holds the value, changed that the records differ from what
  // was last saved.
  bool handled = false, changed = false;
  for (const auto& file : files) {
    // Only a file whose old value can be recorded is written.
    bool known = std::any_of(p.hints->begin(), p.hints->end(), [&](const HintWrite& r) { return equalFold(r.Path, file); });
    if (!known && (p.hints->size() >= kMaxHints || file.size() > kMaxPathBytes)) {
      p.log.Warn("game setting: no room to record it", {{"game", game}, {"file", file}});
      continue;
    }
    auto f = openChecked(home, docs, h, file);
    // A file not recorded yet is written only when what stands there now
    // can be recorded and put back as it is.
    Result<std::string> was = f ? getINI(**f, h.section, h.key) : Result<std::string>(Fail(f.error()));
    if (was && !known && was->size() > kMaxValueBytes) {
      p.log.Warn("game setting: no room to record it", {{"game", game}, {"file", file}});
      continue;
    }
    if (was && !known && !hintValueOK(*was))
      was = Fail(Errc::Invalid, Cat("its value ", Quote(*was), " could not be put back"));
    // From here on was is what setINI found in the same open file, the value a new record will put
    // back.
    if (was) was = setINI(**f, h.section, h.key, value);
    if (!was) {
      p.log.Warn("game setting", {{"game", game}, {"file", file}, {"error", was.error()}});
      continue;
    }
    handled = true;
    auto rec = std::find_if(p.hints->begin(), p.hints->end(),
                            [&](const HintWrite& r) { return equalFold(r.Path, file); });
    if (rec != p.hints->end()) {
      if (rec->Wrote != value) changed = true;
      // Only Wrote moves on; Was keeps the value from before the first write. After "default",
      // then frankfurt, then london, the record holds Was "default" and Wrote
      // "gamelift/eu-west-2".
      rec->Wrote = value;
    } else if (*was != value) {
      // A file that already held the value gets no record, so a later restore leaves it alone. An
      // absent key is recorded as an empty Was.
      p.hints->push_back(HintWrite{game, file, *was, value});
      changed = true;
    }
    if (*was != value)
      p.log.Info("game setting written",
                 {{"game", game}, {"file", file}, {"key", h.key}, {"was", *was}, {"now", value}});
  }
  if (changed && p.save) p.save();
  if (handled) return region;
  p.log.Info("game setting: no file of the game", {{"game", game}, {"glob", hintGlob(h)}});
  return "";
}

void restoreGameHints(HintPlace& p, const std::string& game) {
  auto hi = gameHints().find(game);
  if (hi == gameHints().end()) return;
  const GameHint& h = hi->second;
  std::string docs = p.documentsDir ? p.documentsDir() : "";
  std::string home = p.homeDir ? p.homeDir() : "";

  std::lock_guard lk(*p.mu);
  // Collects the records that survive: those of other games and those whose write failed. They are
  // moved out of the old list, so the loop must reach its end, where the list is replaced.
  std::vector<HintWrite> kept;
  bool any = false;
  for (auto& r : *p.hints) {
    if (r.Game != game) {
      kept.push_back(std::move(r));
      continue;
    }
    any = true;
    if (!hintValueOK(r.Was)) {
      // Not a value the game wrote: it could carry lines of its own.
      p.log.Warn("game setting: record refused",
                 {{"game", game}, {"file", r.Path}, {"error", Cat("the value to put back, ", Quote(r.Was),
                                                                  ", is not a value a setting may hold")}});
      continue;
    }
    auto f = openChecked(home, docs, h, r.Path);
    if (!f) {
      // A record that names another place is never acted on; a missing file
      // is simply gone.
      if (f.error().Code() == Errc::Permission)
        p.log.Warn("game setting: record refused", {{"game", game}, {"file", r.Path}, {"error", f.error()}});
      continue;
    }
    auto now = getINI(**f, h.section, h.key);
    // Acts only while the file still holds what was written. If the value has changed since, or
    // cannot be read, the file stays as it is and the record goes.
    if (!now || *now != r.Wrote) continue;
    // An empty Was means that no value stood there. The key is then set to the game's neutral
    // value, "default" for r6, and not removed.
    const std::string& back = r.Was.empty() ? h.off : r.Was;
    if (auto put = setINI(**f, h.section, h.key, back); !put) {
      p.log.Warn("game setting: put back", {{"game", game}, {"file", r.Path}, {"error", put.error()}});
      // Kept so that a later restore can try again.
      kept.push_back(std::move(r));
      continue;
    }
    p.log.Info("game setting put back", {{"game", game}, {"file", r.Path}, {"key", h.key}, {"now", back}});
  }
  *p.hints = std::move(kept);
  if (any && p.save) p.save();
}

// The result points into the App and its callbacks capture it by reference, so it must not outlive
// the App.
HintPlace hintPlaceOf(App& a) {
  HintPlace p;
  p.mu = &a.mu;
  p.hints = &a.st.Hints;
  p.save = [&a] { a.saveState(); };
  p.log = a.log;
  p.documentsDir = [&a] { return a.sys().UserDocuments(); };
  p.homeDir = [] { return TheUserDirs().Home; };
  return p;
}

// The caller must not hold the App's mu, because the overload called here locks it.
std::string applyGameHint(App& a, const std::string& game, const std::string& region) {
  HintPlace p = hintPlaceOf(a);
  return applyGameHint(p, game, region);
}

// Locks the App's mu as well, so the same rule holds for its callers.
void restoreGameHints(App& a, const std::string& game) {
  HintPlace p = hintPlaceOf(a);
  restoreGameHints(p, game);
}

}  // namespace velmo::desktop
