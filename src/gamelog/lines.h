// Line-by-line reading with a bounded line length.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

namespace velmo::gamelog {

class LineReader {
 public:
  // Lines longer than max (without their "\n") end the reading.
  LineReader(std::istream& in, std::size_t max) : in_(in), max_(max) {}

  // The next line without its "\n" and a "\r" before it; valid until the next
  // call. False at the end, after a read error or at an over-long line.
  bool Next(std::string_view& line);

 private:
  bool Fill();  // reads one more chunk; false at the end or on an error

  std::istream& in_;
  std::size_t max_;
  std::string buf_;
  std::size_t pos_ = 0;   // start of the unread part of buf_
  std::size_t scan_ = 0;  // buf_ holds no "\n" in [pos_, scan_)
  bool eof_ = false;
  bool stop_ = false;
};

}  // namespace velmo::gamelog
