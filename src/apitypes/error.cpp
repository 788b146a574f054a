/*
 * Gives a service failure its text and wraps it as a system error that carries the whole record.
 */
#include "apitypes/error.h"

#include "base/strings.h"

namespace velmo::apitypes {

std::string Error::Text() const { return Cat(Code, ": ", Message); }

Error Error::FromStatus(std::int64_t status, std::string message) {
  return Error{status, Cat("http_", status), std::move(message)};
}

velmo::Error ToError(const Error& e) {
  Errc kind = Errc::Unknown;
  // Statuses outside these three stay Unknown, 500 for instance.
  if (e.Status == 401 || e.Status == 403)
    kind = Errc::Permission;
  else if (e.Status == 404)
    kind = Errc::NotFound;
  return velmo::Error::WithPayload(kind, e.Text(), e);
}

}  // namespace velmo::apitypes
