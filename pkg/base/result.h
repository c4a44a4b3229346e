// Error values and Result<T>: every fallible operation returns Result<T>.
//
// An Error carries its full text (as the caller formatted it), an optional
// wrapped cause and an optional typed payload. Wrapping builds a chain, and
// As<T>() / Is() walk that chain the way callers expect of wrapped errors.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error whose text is `text` and which wraps `cause` (the cause's text is
  // not added: the caller formats it into `text` when it wants it there).
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // An error carrying a typed payload, found again with As<T>().
  template <class T>
  static Error WithPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.payload_ = std::make_shared<const std::any>(std::move(payload));
    return e;
  }
  template <class T>
  static Error WithPayload(std::string text, T payload, Error cause) {
    Error e(std::move(text), std::move(cause));
    e.payload_ = std::make_shared<const std::any>(std::move(payload));
    return e;
  }

  const std::string& text() const noexcept { return text_; }
  // Same as text(); named after the usual error interface.
  const std::string& Message() const noexcept { return text_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // The payload of this error only (not of its causes).
  template <class T>
  const T* payload() const noexcept {
    return payload_ ? std::any_cast<T>(payload_.get()) : nullptr;
  }
  bool has_payload() const noexcept { return payload_ != nullptr; }

  // The first payload of type T along the chain, this error first.
  template <class T>
  const T* As() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* p = e->payload<T>()) return p;
    }
    return nullptr;
  }

  // True when any error along the chain has exactly this text. Sentinel errors
  // are compared by text, so define them once and compare with Is().
  bool Is(const Error& sentinel) const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->text_ == sentinel.text_) return true;
    }
    return false;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> payload_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
// An error with text `text` that wraps `cause`.
inline std::unexpected<Error> Fail(std::string text, Error cause) {
  return std::unexpected(Error(std::move(text), std::move(cause)));
}

inline Result<void> Ok() { return {}; }

}  // namespace orvane
