#include "gamelog/open.h"

#include <algorithm>
#include <streambuf>

#include "base/readfile.h"

namespace velmo::gamelog {
namespace {

constexpr std::size_t kPiece = 1 << 20;

// Reads the file piece by piece from where the last piece ended.
class PieceBuf : public std::streambuf {
 public:
  PieceBuf(std::string path, std::string first, std::uint64_t end)
      : path_(std::move(path)), piece_(std::move(first)), end_(std::min(end, kMaxLogRead)) {
    at_ = piece_.size();
    set();
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (piece_.empty() || at_ >= end_) return traits_type::eof();
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, end_ - at_));
    auto next = ReadRegularFile(path_, {.limit = want, .over = OverLimit::Head, .offset = at_});
    // The stream turns this into its badbit.
    if (!next) throw std::ios_base::failure(next.error().Text());
    piece_ = std::move(*next);
    at_ += piece_.size();
    set();
    if (piece_.empty()) return traits_type::eof();
    return traits_type::to_int_type(*gptr());
  }

 private:
  void set() { setg(piece_.data(), piece_.data(), piece_.data() + piece_.size()); }

  std::string path_;
  std::string piece_;
  std::uint64_t end_;     // the file's size when it was opened, within the bound
  std::uint64_t at_ = 0;  // the file's offset just past piece_
};

class PieceStream : public std::istream {
 public:
  PieceStream(std::string path, std::string first, std::uint64_t end)
      : std::istream(nullptr), buf_(std::move(path), std::move(first), end) {
    rdbuf(&buf_);
  }

 private:
  PieceBuf buf_;
};

}  // namespace

Result<std::unique_ptr<std::istream>> OpenLog(const std::string& path) {
  // A log that the game goes on writing while we read it is read up to
  // where it stood when opened, so the read always ends.
  std::uint64_t size = 0;
  auto first = ReadRegularFile(path, {.limit = kPiece, .over = OverLimit::Head, .size = &size});
  if (!first) return Fail(first.error());
  return std::unique_ptr<std::istream>(std::make_unique<PieceStream>(path, std::move(*first), size));
}

}  // namespace velmo::gamelog
