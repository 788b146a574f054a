// What the WinHTTP transport shows of itself beyond transport.h.
#pragma once

namespace velmo::apiclient {

// The requests whose handles WinHTTP has not yet reported closed: each
// request's buffers live until then, and every request that has ended
// reaches that report.
int OpenWinHTTPRequests();

}  // namespace velmo::apiclient
