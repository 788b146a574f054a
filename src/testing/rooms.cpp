#include "testing/rooms.h"

#include <fstream>
#include <regex>

namespace velmo::testing {

namespace fs = std::filesystem;

SourceTree ReadSourceTree(const fs::path& root, const std::string& package) {
  SourceTree t;
  const std::regex inc(R"re(^\s*#\s*include\s*["<]([^">]+)[">])re");
  const std::string prefix = package + "/";
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    const std::string name = e.path().lexically_relative(root).generic_string();
    t.files.push_back(name);
    std::ifstream in(e.path());
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
      if (first && ext == ".h" && !line.starts_with("//")) t.bareHeaders.push_back(name);
      first = false;
      std::smatch m;
      if (!std::regex_search(line, m, inc)) continue;
      const std::string path = m[1];
      // A path the compiler finds from the including file's folder would
      // pass by the rule unseen ("../main/screen.h").
      if (fs::exists(e.path().parent_path() / path)) t.relative.push_back({name, path});
      else if (path.starts_with(prefix)) t.includes.push_back({name, path.substr(prefix.size())});
    }
  }
  return t;
}

std::string RoomOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::vector<std::string> RoomFaults(const SourceTree& t, const fs::path& root, const RoomRule& rule) {
  std::vector<std::string> out;
  const std::string prefix = rule.package + "/";
  const auto roomName = [](const std::string& room) { return room.empty() ? std::string("the top") : room; };
  for (const auto& f : t.files) {
    if (!rule.mayUse.contains(RoomOf(f))) out.push_back(f + ": not in a room");
    else if (auto fault = rule.fileFault ? rule.fileFault(f) : std::nullopt) out.push_back(f + ": " + *fault);
  }
  std::set<std::pair<std::string, std::string>> used;
  for (const auto& i : t.includes) {
    const std::string from = RoomOf(i.file), to = RoomOf(i.path);
    if (!rule.mayUse.contains(to) || !fs::exists(root / i.path)) {
      out.push_back(i.file + ": includes " + prefix + i.path + ", no room's file");
      continue;
    }
    const auto own = rule.includeFault ? rule.includeFault(i) : std::nullopt;
    if (!own && (from == to || !rule.mayUse.contains(from) || rule.mayUse.at(from).contains(to))) continue;
    if (rule.exceptions.contains({i.file, i.path})) {
      used.insert({i.file, i.path});
      continue;
    }
    if (own)
      out.push_back(i.file + ": " + *own);
    else
      out.push_back(i.file + ": " + roomName(from) + " may not use " + roomName(to) + " (" + prefix + i.path + ")");
  }
  for (const auto& e : rule.exceptions)
    if (!used.contains(e)) out.push_back(e.first + ": the exception for " + e.second + " is not used");
  for (const auto& h : t.bareHeaders) out.push_back(h + ": the header does not open with a comment");
  for (const auto& i : t.relative)
    out.push_back(i.file + ": includes " + i.path + " from its own folder, not as " + prefix + "...");
  return out;
}

}  // namespace velmo::testing
