#include "base/error.h"

namespace velmo {

std::string_view ErrcName(Errc c) {
  switch (c) {
    case Errc::Unknown: return "unknown";
    case Errc::Invalid: return "invalid";
    case Errc::NotFound: return "not found";
    case Errc::Exists: return "exists";
    case Errc::Timeout: return "timeout";
    case Errc::Cancelled: return "cancelled";
    case Errc::Closed: return "closed";
    case Errc::IO: return "io";
    case Errc::Unsupported: return "unsupported";
    case Errc::Permission: return "permission";
    case Errc::Protocol: return "protocol";
    case Errc::Unavailable: return "unavailable";
    case Errc::Exhausted: return "exhausted";
  }
  return "unknown";
}

Error Error::Wrap(std::string prefix, const Error& cause) {
  return Wrap(Errc::Unknown, std::move(prefix), cause);
}

Error Error::Wrap(Errc code, std::string prefix, const Error& cause) {
  Error e(code, std::move(prefix));
  if (!cause.Empty()) e.mut().cause = std::make_shared<const Error>(cause);
  return e;
}

std::string Error::Text() const {
  if (!node_) return {};
  std::string out = node_->message;
  for (const Error* c = Cause(); c && c->node_; c = c->Cause()) {
    out += ": ";
    out += c->node_->message;
  }
  return out;
}

const std::string& Error::Message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Errc Error::Code() const {
  for (const Error* e = this; e && e->node_; e = e->Cause())
    if (e->node_->code != Errc::Unknown) return e->node_->code;
  return Errc::Unknown;
}

bool Error::Is(Errc c) const {
  for (const Error* e = this; e && e->node_; e = e->Cause())
    if (e->node_->code == c) return true;
  return false;
}

const Error* Error::Cause() const { return node_ ? node_->cause.get() : nullptr; }

}  // namespace velmo
