#include "desktop/core/uierror.h"

namespace velmo::desktop {

Error UIFail(std::string code, std::string msg) {
  UIError u{std::move(code), std::move(msg)};
  std::string text = u.Text();
  return Error::WithPayload(Errc::Unknown, std::move(text), std::move(u));
}

std::string RejectionText(const Error& e) {
  if (const UIError* u = FindUI(e)) return u->Text();
  return "error|" + e.Text();
}

}  // namespace velmo::desktop
