// HTTP/1.1 on a byte stream without any I/O of its own: the request as bytes
// and the reading of an answer from bytes as they arrive, for the transport
// that speaks HTTP itself over a connection it made (Windows' fallback path
// over https). Also the keeping of an answer's body within the request's
// limits, which every transport shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apiclient/http.h"
#include "base/error.h"

namespace velmo::apiclient {

// The request's bytes: the request line with target (path and query, as
// given), "Host" with host, req's headers, the body's length when there is a
// body or the method is one that carries one, "Connection: close", and the
// body. A header name or value that would break the framing (a line end, a
// control character, an empty or spaced name) is refused as Errc::Invalid.
Result<std::string> RequestBytes(const HTTPRequest& req, std::string_view target, std::string_view host);

// Reads one answer from the bytes of a connection given in pieces of any
// size: the status line and headers (interim 1xx answers skipped), then the
// body framed by chunked transfer coding, by Content-Length, or by the
// connection's end. Everything it keeps is bounded: the header and each
// chunk line; a chunk size or length past what fits in 62 bits is refused.
class AnswerReader {
 public:
  // head_request: the answer has no body whatever its headers say.
  explicit AnswerReader(bool head_request = false) : head_request_(head_request) {}

  // Takes the next bytes; the decoded body bytes among them are appended to
  // body. A malformed answer is an Errc::Protocol error; bytes after the
  // end of the answer are ignored.
  Result<void> Feed(std::string_view in, std::string& body);
  // The connection ended: an Errc::Protocol error unless the answer is
  // complete or its body runs to the connection's end.
  Result<void> End();

  bool HeadDone() const { return state_ > State::Head; }
  int Status() const { return status_; }
  bool Done() const { return state_ == State::Done; }

  static constexpr std::size_t kMaxHead = 64 * 1024;
  static constexpr std::size_t kMaxLine = 4096;

 private:
  enum class State { Head, Length, ToClose, ChunkSize, ChunkData, ChunkEnd, Trailer, Done };
  Result<void> ParseHead(std::string_view head);
  Result<void> ChunkLine(std::string_view line);

  bool head_request_;
  State state_ = State::Head;
  int status_ = 0;
  std::string pending_;          // bytes of a header or a line not yet whole
  std::uint64_t remaining_ = 0;  // of the body (Length) or of the chunk
  std::size_t trailer_ = 0;      // bytes of trailer lines so far
};

// Keeps an answer's body as it arrives within the request's limits (limit
// below status 400, error_limit from 400), or hands the body of a 200 to
// the request's sink; marks the answer cut when the body goes on past the
// limit or the sink wants no more.
class BodyKeeper {
 public:
  // resp.status must be set.
  BodyKeeper(const HTTPRequest& req, HTTPResponse& resp);
  // false: reading ends here.
  bool Take(std::string_view piece);

 private:
  const HTTPRequest& req_;
  HTTPResponse& resp_;
  std::size_t limit_;
  bool sink_;
  std::size_t sunk_ = 0;
};

}  // namespace velmo::apiclient
