// The service's error record and its place in the error chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace velmo::apitypes {

// A failure reported by the service, or made up from a bare HTTP status.
struct Error {
  std::int64_t Status = 0;  // HTTP status of the answer; never serialised
  std::string Code;         // machine code, or "http_" and the status
  std::string Message;      // human-readable message

  // "code: message".
  std::string Text() const;

  // An answer that carried no error record: code "http_" and the status.
  static Error FromStatus(std::int64_t status, std::string message);

  friend bool operator==(const Error&, const Error&) = default;
};

// The envelope of an error answer.
struct ErrorBody {
  std::optional<apitypes::Error> Error;

  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

// The record as an error of the system: its text is Text() and the record is
// the payload, found again with Find<apitypes::Error>().
velmo::Error ToError(const Error& e);

}  // namespace velmo::apitypes
