/*
 * Cuts a stream into lines held in one buffer: Next searches for a newline and has Fill append a
 * chunk when none is there. Once stop_ is set, later calls return false without touching the
 * stream.
 */
#include "gamelog/lines.h"

namespace velmo::gamelog {

namespace {
constexpr std::size_t kChunk = 64 << 10;
}

bool LineReader::Fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    // Moves the unread bytes to the front, which invalidates the view Next gave out before; scan_
    // shifts along with pos_.
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  std::size_t old = buf_.size();
  buf_.resize(old + kChunk);
  in_.read(buf_.data() + old, static_cast<std::streamsize>(kChunk));
  std::size_t got = static_cast<std::size_t>(in_.gcount());
  buf_.resize(old + got);
  if (in_.bad()) {
    // A read error: what is left unread is dropped.
    stop_ = true;
    return false;
  }
  if (got == 0 || in_.eof()) eof_ = true;
  return got > 0;
}

bool LineReader::Next(std::string_view& line) {
  if (stop_) return false;
  while (true) {
    std::size_t nl = buf_.find('\n', scan_);
    if (nl != std::string::npos) {
      if (nl - pos_ > max_) break;
      line = std::string_view(buf_).substr(pos_, nl - pos_);
      pos_ = scan_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return true;
    }
    // Remembers what was searched, so a line spanning many chunks isn't rescanned from its start.
    scan_ = buf_.size();
    if (scan_ - pos_ > max_) break;
    if (!Fill()) {
      if (stop_ || pos_ == buf_.size()) {
        stop_ = true;
        return false;
      }
      // The last line, without "\n".
      line = std::string_view(buf_).substr(pos_);
      pos_ = scan_ = buf_.size();
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return true;
    }
  }
  stop_ = true;
  buf_.clear();
  buf_.shrink_to_fit();
  return false;
}

}  // namespace velmo::gamelog
