// The HTTP transport on libcurl.
#pragma once

#include <memory>
#include <vector>

#include "apiclient/http.h"
#include "base/clock.h"
#include "base/netaddr.h"

namespace velmo::apiclient {

// Names are resolved by the transport itself, never by libcurl, so that the
// end of a context also ends a request whose look-up hangs: the system's
// resolver first, and when it cannot resolve the name, each of fallback_dns
// in turn. The addresses found are handed to libcurl for that name, so TLS
// still checks the name.
struct CurlOptions {
  // Empty: no fallback.
  std::vector<AddrPort> fallback_dns;
  // Connecting, the system's look-up included.
  Duration connect_timeout = std::chrono::seconds(10);
  Duration lookup_bound = std::chrono::seconds(4);  // each fallback look-up
  Duration dns_cache = std::chrono::seconds(60);    // how long addresses found are kept
};

// A transport that reuses its connections across requests; safe for use by
// many threads at once. Redirects are never followed, the path is sent as it
// is, and nothing of a request (least of all its headers) is logged.
std::shared_ptr<HTTPTransport> NewCurlTransport(CurlOptions opts);

}  // namespace velmo::apiclient
