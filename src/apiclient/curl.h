// The HTTP transport on libcurl.
#pragma once

#include <memory>
#include <vector>

#include "apiclient/http.h"
#include "base/clock.h"
#include "base/netaddr.h"

namespace velmo::apiclient {

struct CurlOptions {
  // Asked in turn when the system cannot resolve a host's name; the
  // addresses they give are handed to libcurl for that name, so TLS still
  // checks the name. Empty: no fallback.
  std::vector<AddrPort> fallback_dns;
  Duration connect_timeout = std::chrono::seconds(10);
  Duration lookup_bound = std::chrono::seconds(4);  // each fallback lookup
};

// A transport that reuses its connections across requests; safe for use by
// many threads at once. Redirects are never followed, the path is sent as it
// is, and nothing of a request (least of all its headers) is logged.
std::shared_ptr<HTTPTransport> NewCurlTransport(CurlOptions opts);

}  // namespace velmo::apiclient
