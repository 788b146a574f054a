// The system's HTTP transport: libcurl on Linux, WinHTTP on Windows.
//
// WinHTTP (transport_windows.cpp) runs each exchange on one asynchronous
// session (its connection pool; automatic proxy, falling back to the default
// proxy before Windows 8.1; redirects and cookies off; the path sent
// unescaped). The request's thread makes each call once the status callback
// has reported the one before (requestflow.h); the request's deadline and
// the context's end wake it, and it closes the request handle, which ends
// the request (WinHTTP's own time-outs are set to the time left too). On
// ERROR_WINHTTP_NAME_NOT_RESOLVED the fallback resolvers (dns.h) are asked and
// each address found is connected to: over http by WinHTTP with the name in
// the Host header; over https by a TLS connection of our own on Schannel
// (tls_windows.h), since WinHTTP would name the address in the handshake: it
// names the host, the certificate is checked against the host, and the
// request is HTTP/1.1 (httpwire.h) on a connection used once. The fallback's
// answers are cached (dnscache.h) on both systems.
#pragma once

#include <memory>
#include <vector>

#include "apiclient/http.h"
#include "base/clock.h"
#include "base/netaddr.h"

namespace velmo::apiclient {

// The system's resolver is asked first; when it cannot resolve the name, each
// of fallback_dns in turn, and the request goes to the addresses found while
// TLS still checks the certificate against the name. On Linux the transport
// resolves names itself, so that the end of a context also ends a request
// whose look-up hangs, and hands the addresses to libcurl; on Windows WinHTTP
// asks the system and the fallback's addresses are connected to directly.
struct TransportOptions {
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
std::shared_ptr<HTTPTransport> NewTransport(TransportOptions opts);

}  // namespace velmo::apiclient
