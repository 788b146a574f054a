#include "gamelog/open.h"

#include <algorithm>
#include <streambuf>

#include "base/readfile.h"

namespace velmo::gamelog {
namespace {

constexpr std::size_t kPiece = 1 << 20;

// Reads the file piece by piece from where the last piece ended, as long
// as the path names the file first opened.
class PieceBuf : public std::streambuf {
 public:
  PieceBuf(std::string path, std::string first, std::uint64_t start, std::uint64_t end, FileIdentity id, bool skip)
      : path_(std::move(path)), piece_(std::move(first)), end_(end), id_(id), skip_(skip) {
    at_ = start + piece_.size();
    set();
    skipCut();
  }

  bool replaced() const { return replaced_; }

 protected:
  int_type underflow() override {
    while (true) {
      skipCut();
      if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
      if (piece_.empty() || at_ >= end_) return traits_type::eof();
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, end_ - at_));
      FileIdentity now;
      auto next = ReadRegularFile(path_, {.limit = want, .over = OverLimit::Head, .offset = at_, .identity = &now});
      // The stream turns these into its badbit.
      if (!next) throw std::ios_base::failure(next.error().Text());
      if (now != id_) {
        replaced_ = true;
        throw std::ios_base::failure("the log was replaced while it was read");
      }
      piece_ = std::move(*next);
      at_ += piece_.size();
      set();
      if (piece_.empty()) return traits_type::eof();
    }
  }

 private:
  void set() { setg(piece_.data(), piece_.data(), piece_.data() + piece_.size()); }
  // Passes over the line the bound cut, up to and with its "\n", as far as
  // the piece holds it.
  void skipCut() {
    if (!skip_) return;
    char* nl = std::find(gptr(), egptr(), '\n');
    skip_ = nl == egptr();
    setg(eback(), skip_ ? egptr() : nl + 1, egptr());
  }

  std::string path_;
  std::string piece_;
  std::uint64_t end_;     // the file's size when it was opened
  std::uint64_t at_ = 0;  // the file's offset just past piece_
  FileIdentity id_;       // the file opened
  bool skip_;             // still within the line the bound cut
  bool replaced_ = false;
};

class PieceStream final : public LogStream {
 public:
  PieceStream(std::string path, std::string first, std::uint64_t start, std::uint64_t end, FileIdentity id, bool skip)
      : LogStream(nullptr), buf_(std::move(path), std::move(first), start, end, id, skip) {
    rdbuf(&buf_);
  }
  bool replaced() const override { return buf_.replaced(); }

 private:
  PieceBuf buf_;
};

Result<std::unique_ptr<LogStream>> openTail(const std::string& path, std::uint64_t bound);

}  // namespace

Result<std::unique_ptr<LogStream>> OpenLog(const std::string& path, std::uint64_t bound) {
  for (int tries = 0; tries < 3; ++tries) {
    auto log = openTail(path, bound);
    if (!log || *log) return log;
  }
  return Fail(Errc::IO, "the log was replaced each time it was opened");
}

namespace {

// The log's tail opened, or none when the file was replaced in between.
Result<std::unique_ptr<LogStream>> openTail(const std::string& path, std::uint64_t bound) {
  // A log that the game goes on writing while we read it is read up to
  // where it stood when opened, so the read always ends.
  std::uint64_t size = 0;
  FileIdentity id;
  auto first = ReadRegularFile(path, {.limit = kPiece, .over = OverLimit::Head, .size = &size, .identity = &id});
  if (!first) return Fail(first.error());
  std::uint64_t start = 0;
  bool skip = false;
  if (size > bound) {
    // The tail: from the byte before it, so that a line beginning right at
    // the bound is whole once the one before it is skipped.
    start = size - bound - 1;
    skip = true;
    FileIdentity again;
    first = ReadRegularFile(path, {.limit = kPiece, .over = OverLimit::Head, .offset = start, .identity = &again});
    if (!first) return Fail(first.error());
    if (again != id) return std::unique_ptr<LogStream>();  // replaced meanwhile
  }
  return std::unique_ptr<LogStream>(std::make_unique<PieceStream>(path, std::move(*first), start, size, id, skip));
}

}  // namespace

}  // namespace velmo::gamelog
