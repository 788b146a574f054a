// Reading a file that came from outside the program (a launcher's library
// list, a game's log or settings, our own state and log). The file is opened
// without blocking, so a FIFO or a device in its place never stalls the
// caller; it is read only when it is a regular file; and never more than a
// limit is taken in, nor more than the size it had when it was opened, so a
// file that grows while it is read still ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo {

// What to do with a file larger than the limit.
enum class OverLimit {
  Refuse,  // fail with Errc::Invalid
  Head,    // give its first limit bytes
};

// What tells a file apart from every other one of the system while it
// exists (Linux: its device and inode; Windows: its volume's serial number
// and its file index): the same path naming another file (one replaced or
// moved into its place) has another identity.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct ReadOptions {
  std::size_t limit = 1 << 20;
  OverLimit over = OverLimit::Refuse;
  std::uint64_t offset = 0;  // start reading here (past the end: nothing)
  bool noFollow = false;     // refuse a symbolic link in the last component
  std::uint64_t* size = nullptr;  // when given: receives the file's size when opened
  FileIdentity* identity = nullptr;  // when given: receives the identity of the file opened
};

// The content of the regular file at path (UTF-8). Errors: Errc::NotFound
// when it does not exist, Errc::Invalid when it is not a regular file or is
// larger than the limit under OverLimit::Refuse, Errc::Permission when it
// may not be opened, Errc::IO otherwise.
Result<std::string> ReadRegularFile(std::string_view path, const ReadOptions& opt = {});

}  // namespace velmo
