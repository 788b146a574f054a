/*
 * Turns a request into HTTP/1.1 bytes and an answer's bytes back into status and body, with no
 * I/O. AnswerReader is a state machine: Feed gathers input in pending_, ParseHead picks from the
 * headers how the body is framed, and the later states decode it until Done. The caller reports
 * the connection's end through End, which decides whether the answer was whole. BodyKeeper stands
 * apart from the framing: it is built once the status is known and applies the request's limits to
 * body pieces.
 */
#include "apiclient/httpwire.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"

namespace velmo::apiclient {
namespace {

constexpr std::uint64_t kMaxSize = (std::uint64_t{1} << 62) - 1;

// Spaces, control characters, separators and bytes from 0x7f up are refused, so a name can't end
// early or run into its value.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool FitsValue(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool HasBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

std::optional<std::uint64_t> ParseHex(std::string_view s) {
  // Sixteen digits fill 64 bits exactly, so the shift below can't push digits out. Leading zeros
  // count towards the sixteen.
  if (s.empty() || s.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // "1A" gives 1, then 1 * 16 + 10 = 26.
    v = v << 4 | d;
  }
  if (v > kMaxSize) return std::nullopt;
  return v;
}

std::unexpected<Error> Malformed(std::string_view why) { return Fail(Errc::Protocol, Cat("malformed answer: ", why)); }

}  // namespace

Result<std::string> RequestBytes(const HTTPRequest& req, std::string_view target, std::string_view host) {
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), IsTokenChar))
    return Fail(Errc::Invalid, Cat("method ", Quote(req.method)));
  // FitsValue lets spaces and tabs through, but in the request line a space would end the target
  // early.
  if (target.empty() || !FitsValue(target) || target.find_first_of(" \t") != std::string_view::npos)
    return Fail(Errc::Invalid, Cat("target ", Quote(target)));
  if (!FitsValue(host) || host.empty()) return Fail(Errc::Invalid, Cat("host ", Quote(host)));
  std::string out = Cat(req.method, " ", target, " HTTP/1.1\r\nHost: ", host, "\r\n");
  // Names and values are checked before the framing headers are dropped, so a malformed "Host"
  // entry still fails the request.
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || !std::all_of(k.begin(), k.end(), IsTokenChar) || !FitsValue(v))
      return Fail(Errc::Invalid, Cat("header ", Quote(k)));
    std::string lower = ToLower(k);
    // The framing is this code's own.
    if (lower == "host" || lower == "content-length" || lower == "connection" || lower == "transfer-encoding")
      continue;
    out += Cat(k, ": ", TrimSpace(v), "\r\n");
  }
  if (req.body || HasBody(req.method)) out += Cat("Content-Length: ", req.body ? req.body->size() : 0, "\r\n");
  out += "Connection: close\r\n\r\n";
  if (req.body) out += *req.body;
  return out;
}

Result<void> AnswerReader::ParseHead(std::string_view head) {
  // Splitting at '\n' and then dropping one '\r' takes both CRLF and bare LF line ends.
  auto lines = Split(head, '\n');
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  // Twelve characters are the least, as in "HTTP/1.1 200": the code sits at 9 to 11, and a
  // thirteenth must be a space, so "2000" is refused.
  std::string_view status = lines.front();
  // "HTTP/1.x NNN reason"
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status[8] != ' ' ||
      (status.size() > 12 && status[12] != ' '))
    return Malformed(Cat("status line ", Quote(status.substr(0, 64))));
  auto code = ParseUint(status.substr(9, 3));
  if (!code || *code < 100) return Malformed(Cat("status line ", Quote(status.substr(0, 64))));
  status_ = static_cast<int>(*code);

  bool chunked = false, other_coding = false;
  std::optional<std::uint64_t> length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.empty()) continue;
    auto colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(colon), IsTokenChar))
      return Malformed(Cat("header line ", Quote(l.substr(0, 64))));
    std::string name = ToLower(l.substr(0, colon));
    std::string_view value = TrimSpace(l.substr(colon + 1));
    if (name == "content-length") {
      auto n = ParseUint(value, kMaxSize);
      // A repeated Content-Length passes only with the same value; two different ones would leave
      // the body's end in doubt.
      if (!n || (length && *length != *n)) return Malformed(Cat("Content-Length ", Quote(value)));
      length = n;
    } else if (name == "transfer-encoding") {
      // Only the last coding frames the body.
      for (auto coding : Split(value, ',')) {
        std::string c = ToLower(TrimSpace(coding));
        if (c.empty()) continue;
        // Each coding overwrites the one before, over repeated headers too: "gzip, chunked" ends
        // as chunked, "chunked, gzip" as other_coding.
        chunked = c == "chunked";
        other_coding = !chunked;
      }
    }
  }

  if (status_ < 200 && status_ != 101) {  // an interim answer: the real one follows
    // state_ stays Head, so Feed's loop reads the next header from the bytes that follow. 101
    // isn't skipped: it ends the answer below.
    status_ = 0;
    return Ok();
  }
  // The order matters: statuses without a body come before any framing header, and chunked comes
  // before Content-Length, whose value is then unused.
  if (head_request_ || status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)) {
    state_ = State::Done;
  } else if (chunked) {
    state_ = State::ChunkSize;
  } else if (other_coding) {
    state_ = State::ToClose;
  } else if (length) {
    remaining_ = *length;
    state_ = remaining_ == 0 ? State::Done : State::Length;
  } else {
    state_ = State::ToClose;
  }
  return Ok();
}

Result<void> AnswerReader::ChunkLine(std::string_view line) {
  // Without a ';' semi is npos, and substr takes the whole line.
  auto semi = line.find(';');  // chunk extensions are ignored
  auto size = ParseHex(TrimSpace(line.substr(0, semi)));
  if (!size) return Malformed(Cat("chunk size ", Quote(line.substr(0, 64))));
  remaining_ = *size;
  state_ = remaining_ == 0 ? State::Trailer : State::ChunkData;
  return Ok();
}

// Each pass handles one header, line or stretch of body and advances at; when more bytes are
// needed, keep() drops what was taken and holds the rest for the next call.
Result<void> AnswerReader::Feed(std::string_view in, std::string& body) {
  if (state_ == State::Done) return Ok();
  pending_.append(in);
  std::size_t at = 0;  // bytes of pending_ taken
  auto keep = [&]() -> Result<void> {
    pending_.erase(0, at);
    return Ok();
  };
  for (;;) {
    // A view into pending_, made anew each pass since at has moved. keep() erases from pending_,
    // so rest must not be used after it.
    std::string_view rest = std::string_view(pending_).substr(at);
    switch (state_) {
      case State::Head: {
        auto end = rest.find("\r\n\r\n");
        std::size_t skip = 4;
        // The earlier of the two blank-line forms ends the header. npos is the largest value, so
        // lf < end also holds when no CRLF form was found.
        if (auto lf = rest.find("\n\n"); lf != std::string_view::npos && lf < end) {
          end = lf;
          skip = 2;
        }
        if (end == std::string_view::npos) {
          // The 3 leaves room for a header of exactly kMaxHead bytes with three of its four
          // closing bytes already in.
          if (rest.size() > kMaxHead + 3) return Malformed("header too long");
          return keep();
        }
        if (end > kMaxHead) return Malformed("header too long");
        if (auto r = ParseHead(rest.substr(0, end)); !r) return r;
        at += end + skip;
        break;
      }
      case State::Length:
      case State::ChunkData: {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
        body.append(rest.substr(0, n));
        at += n;
        remaining_ -= n;
        if (remaining_ > 0) return keep();
        // Chunk data is followed by a line end of its own, which ChunkEnd must take before the
        // next size is read.
        state_ = state_ == State::Length ? State::Done : State::ChunkEnd;
        break;
      }
      case State::ToClose:
        body.append(rest);
        at = pending_.size();
        return keep();
      case State::ChunkSize:
      case State::ChunkEnd:
      case State::Trailer: {
        auto nl = rest.find('\n');
        if (nl == std::string_view::npos) {
          if (rest.size() > kMaxLine) return Malformed("chunk line too long");
          return keep();
        }
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > kMaxLine) return Malformed("chunk line too long");
        at += nl + 1;
        if (state_ == State::ChunkEnd) {
          if (!line.empty()) return Malformed("chunk data overruns its size");
          state_ = State::ChunkSize;
        } else if (state_ == State::ChunkSize) {
          if (auto r = ChunkLine(line); !r) return r;
        } else {
          // Counts 2 for the line end, so even very short trailer lines add up to the bound.
          trailer_ += line.size() + 2;
          if (trailer_ > kMaxHead) return Malformed("trailer too long");
          if (line.empty()) state_ = State::Done;
        }
        break;
      }
      case State::Done:
        pending_.clear();
        return Ok();
    }
  }
}

// Only a body framed by the connection's end may finish here; stopping in any other unfinished
// state means the answer was cut short.
Result<void> AnswerReader::End() {
  if (state_ == State::Done || state_ == State::ToClose) {
    state_ = State::Done;
    return Ok();
  }
  if (state_ == State::Head) return Malformed(pending_.empty() ? "no answer" : "the connection ended in the header");
  return Malformed("the connection ended before the body did");
}

// The status picks the limit and the sink once, here, so a later change to resp.status has no
// effect. Both references must outlive the keeper.
BodyKeeper::BodyKeeper(const HTTPRequest& req, HTTPResponse& resp)
    : req_(req),
      resp_(resp),
      limit_(resp.status >= 400 ? req.error_limit : req.limit),
      sink_(req.sink && resp.status == 200) {}

bool BodyKeeper::Take(std::string_view piece) {
  if (piece.empty()) return true;
  if (sink_) {
    // std::min keeps the subtraction from wrapping. With a limit of 2500 and pieces of 1000, room
    // is 2500, 1500, then 500, and the third piece is cut.
    std::size_t room = limit_ - std::min(limit_, sunk_);
    bool cut = piece.size() > room;
    std::size_t give = cut ? room : piece.size();
    sunk_ += give;
    // The sink is called before cut is looked at, so it still gets the part that fits.
    if (!req_.sink(piece.substr(0, give)) || cut) {
      resp_.cut = true;
      return false;
    }
    return true;
  }
  std::size_t room = limit_ - std::min(limit_, resp_.body.size());
  // A piece that fills the limit exactly isn't a cut; only a further byte shows that the body went
  // on.
  if (piece.size() > room) {
    resp_.body.append(piece.substr(0, room));
    resp_.cut = true;
    return false;
  }
  resp_.body.append(piece);
  return true;
}

}  // namespace velmo::apiclient
