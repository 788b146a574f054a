#include "apiclient/errors.h"

#include "apitypes/error.h"

namespace velmo::apiclient {

std::string Code(const Error& err) {
  const auto* e = err.Find<apitypes::Error>();
  return e ? e->Code : std::string();
}

bool IsUnauthorized(const Error& err) {
  // Find gives the first record at or after a link; asking from every link
  // visits every record of the chain.
  for (const Error* link = &err; link && !link->Empty(); link = link->Cause())
    if (const auto* e = link->Find<apitypes::Error>(); e && e->Status == 401) return true;
  return false;
}

}  // namespace velmo::apiclient
