// Errors as values: a message, an optional cause, a machine-readable kind and
// an optional typed payload. Text follows the "prefix: cause" rule, so a chain
// built with Wrap reads like "route 1.2.3.0/24: add: exists".
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmo {

// Broad kinds that callers branch on. Packages attach finer detail as a
// payload (for example the service's own error record).
enum class Errc {
  Unknown,
  Invalid,      // malformed input or arguments
  NotFound,
  Exists,
  Timeout,      // a deadline passed
  Cancelled,    // the caller cancelled
  Closed,       // the object was closed
  IO,           // the operating system reported a failure
  Unsupported,
  Permission,
  Protocol,     // a peer spoke something we do not accept
  Unavailable,  // a remote end could not be reached
  Exhausted,    // this computer ran out of something: descriptors, memory, threads
};

std::string_view ErrcName(Errc c);

class Error {
 public:
  Error() = default;  // an empty error; only for containers, never returned
  Error(Errc code, std::string message) : node_(std::make_shared<Node>(Node{code, std::move(message), {}, {}})) {}
  explicit Error(std::string message) : Error(Errc::Unknown, std::move(message)) {}

  // Wraps cause behind prefix: the text is "prefix: <cause text>". The kind of
  // the result is the cause's kind unless code is given.
  static Error Wrap(std::string prefix, const Error& cause);
  static Error Wrap(Errc code, std::string prefix, const Error& cause);

  // Attaches a typed payload found later with Find<T>.
  template <class T>
  static Error WithPayload(Errc code, std::string message, T payload) {
    Error e(code, std::move(message));
    e.mut().payload = std::move(payload);
    return e;
  }

  // The whole text of the chain.
  std::string Text() const;
  // This link's own message (without the cause).
  const std::string& Message() const;
  // The outermost kind; Unknown links defer to their cause.
  Errc Code() const;
  // True when any link of the chain has this kind.
  bool Is(Errc c) const;
  // The next link, or nullptr.
  const Error* Cause() const;

  // The first payload of type T along the chain, outermost first.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e && e->node_; e = e->Cause())
      if (const T* p = std::any_cast<T>(&e->node_->payload)) return p;
    return nullptr;
  }

  bool Empty() const { return !node_; }

 private:
  struct Node {
    Errc code;
    std::string message;
    std::any payload;
    std::shared_ptr<const Error> cause;
  };
  Node& mut() { return const_cast<Node&>(*node_); }
  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Errc code, std::string message) {
  return std::unexpected(Error(code, std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> Fail(std::string prefix, const Error& cause) {
  return std::unexpected(Error::Wrap(std::move(prefix), cause));
}

// Ok() for Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace velmo
