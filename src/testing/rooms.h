// The rooms of a package in folders, checked from the includes of its files:
// which room's headers each room may use, the exceptions that stand, and
// the faults found (a forbidden use, an include of no room's file, a file
// outside every room, a header without its opening comment, an include by
// a path relative to the including file).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmo::testing {

struct Include {
  std::string file;  // "room/name", from the package's folder
  std::string path;  // as written after "package/"
};

struct SourceTree {
  std::vector<std::string> files;  // every source file, "room/name" or "name"
  std::vector<Include> includes;
  std::vector<std::string> bareHeaders;  // headers whose first line is not a comment
  std::vector<Include> relative;         // includes found beside the including file
};

// The .h and .cpp files below root, the package's folder, with their
// includes of "package/...".
SourceTree ReadSourceTree(const std::filesystem::path& root, const std::string& package);

// The folder a file is in: its room ("live/watchers" for a room within a
// room); empty for a file at the package's top.
std::string RoomOf(const std::string& path);

struct RoomRule {
  std::string package;
  // The rooms a room's files may include besides their own; "" is the
  // package's top, a room only when named here.
  std::map<std::string, std::set<std::string>> mayUse;
  // Includes the rule does not allow, each by file and header.
  std::set<std::pair<std::string, std::string>> exceptions;
  // A rule of the package's own on a file ("belongs to no ...") and on an
  // include the room rule lets pass; each answers the fault's text.
  std::function<std::optional<std::string>(const std::string& file)> fileFault;
  std::function<std::optional<std::string>(const Include&)> includeFault;
};

// What is wrong with the tree, one line a fault, also exceptions that no
// longer occur.
std::vector<std::string> RoomFaults(const SourceTree& t, const std::filesystem::path& root, const RoomRule& rule);

}  // namespace velmo::testing
