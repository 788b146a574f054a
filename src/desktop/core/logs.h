// The program's log: a file that rotates at 5 MiB to one older copy, and a
// ring of the latest 3000 lines for problem reports.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"
#include "desktop/core/files.h"

namespace velmo::desktop {

inline constexpr std::size_t kRingLines = 3000;
inline constexpr std::uint64_t kLogRotateAt = 5ull * 1024 * 1024;

class LogSink final : public Sink {
 public:
  // Opens path for appending (its folder made for the owner); when that
  // fails the ring still works.
  explicit LogSink(std::string path, std::uint64_t rotate_at = kLogRotateAt);

  void Write(std::string_view record) override;
  // The ring's lines, oldest first, each followed by a line feed.
  std::string Tail() const;
  // Closes the file; later records reach the ring only.
  void Close();

  const std::string& Path() const { return path_; }

 private:
  void rotate();

  const std::string path_;
  const std::uint64_t rotate_at_;
  mutable std::mutex mu_;
  std::unique_ptr<AppendFile> f_;
  std::uint64_t size_ = 0;
  std::unique_ptr<std::array<std::string, kRingLines>> lines_;
  std::size_t next_ = 0;
  bool full_ = false;
};

// The program's logger: with debug from the debug level, to the sink and to
// standard error; else from the info level to the sink alone.
Logger NewLogger(std::shared_ptr<LogSink> sink, bool debug, Clock* clock = nullptr);

}  // namespace velmo::desktop
