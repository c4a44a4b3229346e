// Context: the first argument of every call that does I/O. It carries a
// deadline, cancellation, request-scoped values (incoming metadata, the trace
// span, ...) and is cheap to copy: a Context is an immutable handle on a chain
// of nodes, and deriving one never changes its parent.
//
//   auto [ctx, cancel] = parent.WithCancel();
//   auto timed = ctx.WithTimeout(std::chrono::seconds(2));
//   if (timed.Done()) return Fail(timed.Err());
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "pkg/base/result.h"

namespace orvane {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The root context: no deadline, never cancelled, no values.
  static Context Background();

  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }
  // A child cancelled by the returned function (or when this one is).
  std::pair<Context, CancelFunc> WithCancel() const;

  // A child that carries `value` under its type (one value per type; a nearer
  // one hides a farther one). Use a small struct type as the key.
  template <class T>
  Context WithValue(T value) const {
    return WithAnyValue(KeyOf<T>(), std::any(std::move(value)));
  }
  template <class T>
  const T* Value() const {
    const std::any* v = FindValue(KeyOf<T>());
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // The nearest deadline along the chain, if any.
  std::optional<Clock::time_point> Deadline() const;
  // True once cancelled or past the deadline.
  bool Done() const;
  // "context canceled" or "context deadline exceeded" once Done(); else an empty error.
  Error Err() const;
  // Requested when the context is cancelled (not when a deadline passes: wait
  // with Deadline() for that). Use with std::condition_variable_any.
  std::stop_token stop_token() const;

  static const Error& Canceled();
  static const Error& DeadlineExceeded();

  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  // The key of the values of type T: the address of a variable of its own,
  // one per type in the program. Looking a value up compares addresses
  // along the chain, where type names would be compared as strings.
  template <class T>
  struct ValueKey {
    static inline const char id = 0;
  };
  template <class T>
  static const void* KeyOf() {
    return &ValueKey<std::remove_cv_t<T>>::id;
  }
  Context WithAnyValue(const void* key, std::any value) const;
  const std::any* FindValue(const void* key) const;

  std::shared_ptr<const Node> node_;
};

}  // namespace orvane
