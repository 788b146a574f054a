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
  PieceBuf(std::string path, std::string first) : path_(std::move(path)), piece_(std::move(first)) {
    at_ = piece_.size();
    set();
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (piece_.empty() || at_ >= kMaxLogRead) return traits_type::eof();
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, kMaxLogRead - at_));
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
  std::uint64_t at_ = 0;  // the file's offset just past piece_
};

class PieceStream : public std::istream {
 public:
  PieceStream(std::string path, std::string first) : std::istream(nullptr), buf_(std::move(path), std::move(first)) {
    rdbuf(&buf_);
  }

 private:
  PieceBuf buf_;
};

}  // namespace

Result<std::unique_ptr<std::istream>> OpenLog(const std::string& path) {
  auto first = ReadRegularFile(path, {.limit = kPiece, .over = OverLimit::Head});
  if (!first) return Fail(first.error());
  return std::unique_ptr<std::istream>(std::make_unique<PieceStream>(path, std::move(*first)));
}

}  // namespace velmo::gamelog
