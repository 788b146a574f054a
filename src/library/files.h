// File access of the sources: whole files with a size bound, and sorted
// listings of a folder's entries by name pattern.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmo::library {

// The whole file, opened without blocking: Errc::NotFound when it does not
// exist, Errc::Invalid when it is not a regular file (a FIFO, a device, a
// folder) or is larger than limit, Errc::IO when it cannot be opened or read.
Result<std::string> readBounded(const std::filesystem::path& p, std::size_t limit);

// Entries of dir whose names begin with prefix and end with suffix, sorted
// by name; empty when dir cannot be listed.
std::vector<std::filesystem::path> listMatching(const std::filesystem::path& dir, std::string_view prefix,
                                                std::string_view suffix);

// Subfolders of dir, sorted by name.
std::vector<std::filesystem::path> listFolders(const std::filesystem::path& dir);

// The UTF-8 text of a path, and the path of a UTF-8 text.
std::string pathText(const std::filesystem::path& p);
std::filesystem::path pathOf(std::string_view utf8);

}  // namespace velmo::library
