#include "learn/programs.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/strings.h"
#include "learn/system.h"
#include "learn/trace.h"
#include "learn/watch.h"

namespace velmo::learn {

const std::vector<std::string_view> ignoredPrograms = {
    "system", "idle", "registry", "svchost.exe", "lsass.exe", "services.exe", "wininit.exe", "winlogon.exe",
    "csrss.exe", "smss.exe", "explorer.exe", "spoolsv.exe", "searchhost.exe", "searchapp.exe",
    "searchindexer.exe", "runtimebroker.exe", "msedgewebview2.exe", "taskhostw.exe", "sihost.exe", "ctfmon.exe",
    "dllhost.exe", "wmiprvse.exe", "audiodg.exe", "msmpeng.exe", "nissrv.exe", "mpdefendercoreservice.exe",
    "securityhealthservice.exe", "smartscreen.exe", "startmenuexperiencehost.exe", "shellexperiencehost.exe",
    "phoneexperiencehost.exe", "widgets.exe", "widgetservice.exe", "velmo.exe", "velmo-setup.exe", "vlmn.exe",
};

const std::vector<std::string_view> updateServices = {"dosvc", "wuauserv", "bits", "usosvc"};

namespace {

std::mutex infoMu;
std::shared_ptr<ProgramInfo> infoSet;

// Held for a whole Talkers call: one traffic-metering trace at a time.
std::mutex talkersLock;

bool caseEqual(std::string_view a, std::string_view b) { return foldCase(a) == foldCase(b); }

}  // namespace

void SetProgramInfo(std::shared_ptr<ProgramInfo> p) {
  std::lock_guard l(infoMu);
  infoSet = std::move(p);
}

std::shared_ptr<ProgramInfo> CurrentProgramInfo() {
  std::lock_guard l(infoMu);
  if (!infoSet) infoSet = NewProgramInfo();
  return infoSet;
}

std::string withoutExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  std::size_t sep = name.find_last_of("/\\");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string fileDescription(const std::string& path) {
  if (path.empty()) return {};
  return std::string(TrimSpace(CurrentProgramInfo()->Description(path)));
}

std::unordered_map<std::uint32_t, std::vector<std::string>> servicesByPID() {
  return CurrentProgramInfo()->Services();
}

std::vector<Candidate> Candidates() {
  auto sys = CurrentSystem();
  auto info = CurrentProgramInfo();
  std::vector<TCPRow> tcp;
  std::vector<UDPRow> udp;
  sys->Tables(tcp, udp);
  std::unordered_map<std::uint32_t, std::int64_t> udpOf, tcpOf;
  for (const auto& r : udp) ++udpOf[r.PID];
  for (const auto& r : tcp)
    if (r.State == kTCPEstablished && isPublic(r.Remote.Addr())) ++tcpOf[r.PID];

  const std::string own = foldCase(info->OwnExe());
  const std::string sysFolder = info->SystemFolder();
  ProcessTree tree = sys->Tree();

  std::map<std::string, Candidate> rows;  // by lower-cased name
  for (const auto& [pid, name] : tree.Names) {
    auto u = udpOf.find(pid);
    auto t = tcpOf.find(pid);
    std::int64_t nu = u == udpOf.end() ? 0 : u->second;
    std::int64_t nt = t == tcpOf.end() ? 0 : t->second;
    if (nu == 0 && nt == 0) continue;
    std::string key = foldCase(name);
    if (pid <= 4 || key == own) continue;
    if (std::find(ignoredPrograms.begin(), ignoredPrograms.end(), key) != ignoredPrograms.end()) continue;
    if (!info->InUserSession(pid)) continue;
    auto it = rows.find(key);
    if (it == rows.end()) {
      std::string path = info->ImagePath(pid);
      if (!sysFolder.empty()) {
        std::string lower = foldCase(path);
        if (lower.starts_with(sysFolder) && lower.size() > sysFolder.size() &&
            (lower[sysFolder.size()] == '\\' || lower[sysFolder.size()] == '/'))
          continue;  // no row yet: a later process of this name is tested again
      }
      Candidate c;
      c.Exe = name;
      c.Name = fileDescription(path);
      if (c.Name.empty()) c.Name = withoutExtension(name);
      it = rows.emplace(key, std::move(c)).first;
    }
    it->second.UDP += nu;
    it->second.TCP += nt;
  }
  std::vector<Candidate> out;
  out.reserve(rows.size());
  for (auto& [k, c] : rows) out.push_back(std::move(c));
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.UDP != b.UDP) return a.UDP > b.UDP;
    if (a.TCP != b.TCP) return a.TCP > b.TCP;
    return foldCase(a.Name) < foldCase(b.Name);
  });
  return out;
}

std::vector<Talker> busiest(std::vector<Talker> rows, const std::vector<std::string>& exclude) {
  std::vector<Talker> merged;
  std::map<std::string, std::size_t> at;  // lower-cased name -> index in merged
  for (auto& r : rows) {
    if (r.Down + r.Up == 0) continue;
    if (std::any_of(exclude.begin(), exclude.end(), [&](const std::string& x) { return caseEqual(x, r.Exe); }))
      continue;
    std::string key = foldCase(r.Name);
    auto it = at.find(key);
    if (it == at.end()) {
      at.emplace(key, merged.size());
      merged.push_back(std::move(r));
    } else {
      merged[it->second].Down += r.Down;
      merged[it->second].Up += r.Up;
    }
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const Talker& a, const Talker& b) { return a.Down + a.Up > b.Down + b.Up; });
  return merged;
}

Result<std::pair<std::vector<Talker>, Error>> Talkers(const ContextPtr& ctx, Duration window,
                                                      const std::vector<std::string>& exclude) {
  std::lock_guard hold(talkersLock);
  std::mutex mu;
  std::unordered_map<std::uint32_t, bytes> acc;
  auto session = startSession(trafficSlot, [&](packet p) {
    std::lock_guard l(mu);
    bytes& b = acc[p.pid != 0 ? p.pid : p.headerPID];
    (p.recv ? b.down : b.up) += p.size;
  });
  if (!session) return Fail(session.error());
  if (!(*session)->countsBytes()) {
    (void)(*session)->stop();
    return Fail(Errc::Unsupported, "the network trace here cannot count the bytes of each program");
  }
  ctx->WaitFor(window);
  if (auto r = (*session)->stop(); !r) return Fail(r.error());

  auto tree = CurrentSystem()->Tree();
  auto services = servicesByPID();
  auto info = CurrentProgramInfo();
  std::vector<Talker> rows;
  {
    std::lock_guard l(mu);
    for (const auto& [pid, b] : acc) {
      Talker t;
      auto n = tree.Names.find(pid);
      t.Exe = n == tree.Names.end() ? "System" : n->second;
      t.Name = withoutExtension(t.Exe);
      t.Down = b.down;
      t.Up = b.up;
      bool updates = false;
      if (auto s = services.find(pid); s != services.end())
        for (const auto& svc : s->second)
          if (std::find(updateServices.begin(), updateServices.end(), foldCase(svc)) != updateServices.end())
            updates = true;
      if (updates) {
        t.Name = std::string(kUpdatesName);
      } else if (!caseEqual(t.Exe, "svchost.exe")) {
        if (auto d = fileDescription(info->ImagePath(pid)); !d.empty()) t.Name = std::move(d);
      }
      rows.push_back(std::move(t));
    }
  }
  return std::pair{busiest(std::move(rows), exclude), ctx->Done() ? ctx->Err() : Error()};
}

std::string desktopEntryName(std::string_view text, std::string_view exePath) {
  std::string_view base = exePath.substr(exePath.find_last_of('/') == std::string_view::npos
                                             ? 0
                                             : exePath.find_last_of('/') + 1);
  // The program an Exec or TryExec value names: its first word, quotes aside.
  auto names = [&](std::string_view v) {
    v = TrimSpace(v);
    std::string word;
    if (!v.empty() && v.front() == '"') {
      auto end = v.find('"', 1);
      word = std::string(v.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    } else {
      word = std::string(v.substr(0, v.find_first_of(" \t")));
    }
    if (word.empty()) return false;
    if (word.find('/') != std::string::npos) return word == exePath;
    return !base.empty() && word == base;
  };
  bool inMain = false, match = false;
  std::string name;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inMain = line == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, eq));
    std::string_view value = TrimSpace(line.substr(eq + 1));
    if (key == "Name") name = std::string(value);
    else if ((key == "Exec" || key == "TryExec") && names(value)) match = true;
  }
  return match ? name : std::string();
}

std::string serviceOfCgroup(std::string_view text) {
  // Lines "hierarchy:controllers:path"; the unified one ("0::") comes first
  // when present, else any line with a service in its path.
  std::string found;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto c1 = line.find(':');
    auto c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view path = line.substr(c2 + 1);
    std::string unit;
    while (!path.empty()) {
      auto slash = path.find('/');
      std::string_view part = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      if (part.size() > 8 && part.ends_with(".service")) unit = std::string(part.substr(0, part.size() - 8));
    }
    if (unit.empty()) continue;
    if (line.starts_with("0::")) return unit;
    if (found.empty()) found = unit;
  }
  return found;
}

}  // namespace velmo::learn
