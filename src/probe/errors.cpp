#include "probe/errors.h"

namespace velmo::probe {

namespace {

const char* TextOf(Refusal r) {
  switch (r) {
    case Refusal::TooShort: return "probe: packet too short";
    case Refusal::BadMagic: return "probe: bad magic";
    case Refusal::UnexpectedType: return "probe: unexpected packet type";
    case Refusal::OtherSession: return "probe: reply belongs to another session";
  }
  return "probe: refused";
}

}  // namespace

Error Refuse(Refusal r) { return Error::WithPayload(Errc::Protocol, TextOf(r), r); }

Error Refuse(Refusal r, const std::string& detail) {
  return Error::WithPayload(Errc::Protocol, std::string(TextOf(r)) + ": " + detail, r);
}

const Refusal* RefusalOf(const Error& e) { return e.Find<Refusal>(); }

bool IsPassing(const Error& e) {
  if (e.Empty() || e.Is(Errc::Closed)) return false;
  switch (e.Code()) {
    case Errc::Timeout:
    case Errc::IO:
    case Errc::Unavailable:
      return true;
    default:
      return false;
  }
}

}  // namespace velmo::probe
