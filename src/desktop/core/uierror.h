// The one failure form that reaches the page: a short machine code and a
// Russian text for the user. Its text is "code|message".
#pragma once

#include <string>

#include "base/error.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

struct UIError {
  std::string Code;
  std::string Msg;
  std::string Text() const { return Code + "|" + Msg; }
};

// An error of the system that carries the UIError as its payload; its text is
// the UIError's text.
Error UIFail(std::string code, std::string msg);

// The UIError in the chain, if any.
inline const UIError* FindUI(const Error& e) { return e.Find<UIError>(); }

// The page's rejection text of any error: a UIError's text, else "error|"
// and the error's text.
std::string RejectionText(const Error& e);

// Fixed texts shared by several operations.
inline constexpr const char* kOfflineMsg = texts::kOfflineMsg;
inline constexpr const char* kExpiredMsg = texts::kExpiredMsg;

}  // namespace velmo::desktop
