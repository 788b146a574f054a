// What the WinHTTP transport shows of itself beyond transport.h.
#pragma once

#include <cstdint>
#include <functional>

namespace velmo::apiclient {

// The requests whose handles WinHTTP has not yet reported closed: each
// request's buffers live until then, and every request that has ended
// reaches that report.
int OpenWinHTTPRequests();

// For tests: seen is called with the context each request's send hands to
// WinHTTP (the one its callbacks are then given); empty: no one is told.
void ObserveWinHTTPSendsForTests(std::function<void(std::uintptr_t)> seen);

}  // namespace velmo::apiclient
