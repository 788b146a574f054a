// The HTTP exchange under the API client, behind an interface of our own so
// that the client can run over the system's HTTP library or over a stand-in in tests.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace velmo::apiclient {

struct HTTPRequest {
  std::string method;  // "GET", "POST", "DELETE"
  std::string url;     // absolute; its path and query are sent exactly as given
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // absent: no body at all
  // Bytes of the answer's body kept at most, for statuses below 400 and for
  // the others; reading stops there and the answer is marked cut.
  std::size_t limit = 0;
  std::size_t error_limit = 0;
  // The whole exchange: connecting, sending, waiting and reading.
  Duration timeout{};
  // When set, the body of an answer with status 200 goes here piece by piece
  // as it arrives, in place of the answer's body (limit still bounds it);
  // false ends the reading, and the answer still counts.
  std::function<bool(std::string_view)> sink;
};

struct HTTPResponse {
  int status = 0;
  std::string body;
  bool cut = false;  // the body went on past the limit
};

class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  // One exchange. Every HTTP status is an answer; a failure to get one (name,
  // connection, TLS, time-out, the context's end) is an error: Errc::Timeout
  // or Errc::Cancelled when the time-out or the context ended it, else
  // Errc::Unavailable.
  virtual Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req) = 0;
};

}  // namespace velmo::apiclient
