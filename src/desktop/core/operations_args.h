// How a page operation reads the page's arguments, for the files that
// register operations (the rooms' ops.cpp, settings_ops.cpp, update_ops.cpp).
// Include only from .cpp files: it brings in the JSON library.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/jsonx.h"
#include "base/strings.h"
#include "desktop/core/app.h"
#include "desktop/core/uierror.h"

namespace velmo::desktop {

using OperationOut = std::expected<std::string, std::string>;

// The page's arguments: a JSON array (empty text and null count as none);
// missing or null arguments are zero values, a wrong type is refused with
// "error|argument N: ...".
class OperationArgs {
 public:
  static std::expected<OperationArgs, std::string> Parse(std::string_view text) {
    OperationArgs a;
    if (TrimSpace(text).empty()) return a;
    a.j_ = json::Json::parse(text, nullptr, false);
    if (a.j_.is_discarded() || !(a.j_.is_array() || a.j_.is_null()))
      return std::unexpected(std::string("error|the arguments are not a JSON array"));
    return a;
  }

  // Argument i as text; missing or null gives "".
  std::expected<std::string, std::string> Text(std::size_t i) const {
    const json::Json* v = at(i);
    if (!v) return std::string();
    if (!v->is_string()) return std::unexpected(Cat("error|argument ", i + 1, ": want text"));
    return v->get<std::string>();
  }
  // Argument i as a list of texts; missing or null gives none.
  std::expected<std::vector<std::string>, std::string> Texts(std::size_t i) const {
    std::vector<std::string> out;
    const json::Json* v = at(i);
    if (!v) return out;
    if (!v->is_array()) return std::unexpected(Cat("error|argument ", i + 1, ": want a list of texts"));
    for (const auto& e : *v) {
      if (!e.is_string()) return std::unexpected(Cat("error|argument ", i + 1, ": want a list of texts"));
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  std::expected<bool, std::string> Bool(std::size_t i) const {
    const json::Json* v = at(i);
    if (!v) return false;
    if (!v->is_boolean()) return std::unexpected(Cat("error|argument ", i + 1, ": want true or false"));
    return v->get<bool>();
  }

 private:
  const json::Json* at(std::size_t i) const {
    if (!j_.is_array() || i >= j_.size() || j_[i].is_null()) return nullptr;
    return &j_[i];
  }
  json::Json j_ = json::Json::array();
};

// An operation that reads its arguments before f(const OperationArgs&)
// gives its answer.
template <class F>
OperationFn WithArgs(F f) {
  return [f = std::move(f)](std::string_view text) -> OperationOut {
    auto a = OperationArgs::Parse(text);
    if (!a) return std::unexpected(a.error());
    return f(*a);
  };
}

// A failure as the page's rejection text.
inline OperationOut RejectOp(const Error& e) { return std::unexpected(RejectionText(e)); }

// The JSON text of a string.
inline std::string JSONText(const std::string& s) { return json::Dump(json::Json(s)); }

}  // namespace velmo::desktop

// Reads one argument into var, or answers the page with the refusal.
#define VELMO_ARG(var, expr)                             \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)
