#pragma once

// Errors are values. An empty Error means success; a non-empty one carries a
// message, an optional cause (the chain that Is and As walk) and an optional
// typed payload. Identity is the identity of the error value that New made:
// copies compare equal, two New calls with the same text do not.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>

namespace cwent::base {

class Error {
 public:
  Error() = default;

  // A fresh error value with its own identity.
  static Error New(std::string message) { return Error(std::make_shared<Impl>(Impl{std::move(message), nullptr, nullptr, nullptr})); }

  // An error carrying a typed payload, found again with As<T>().
  template <class T>
  static Error WithPayload(T payload, std::string message) {
    auto p = std::make_shared<T>(std::move(payload));
    return Error(std::make_shared<Impl>(Impl{std::move(message), nullptr, p, &typeid(T)}));
  }

  // An error whose message is given in full and whose cause is kept for Is/As.
  static Error WithCause(std::string message, Error cause) {
    return Error(std::make_shared<Impl>(Impl{std::move(message), std::move(cause.impl_), nullptr, nullptr}));
  }

  // true when this holds an error (Go's err != nil): `if (err) return err;`
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The whole message; empty for success.
  const std::string& message() const {
    static const std::string kEmpty;
    return impl_ ? impl_->message : kEmpty;
  }

  Error cause() const { return impl_ ? Error(impl_->cause) : Error(); }

  // Identity test along the cause chain.
  bool Is(const Error& target) const {
    if (!target.impl_) return !impl_;
    for (auto p = impl_; p; p = p->cause) {
      if (p == target.impl_) return true;
    }
    return false;
  }

  // The first payload of type T along the cause chain, or nullptr.
  template <class T>
  const T* As() const {
    for (auto p = impl_; p; p = p->cause) {
      if (p->payload_type && *p->payload_type == typeid(T)) return static_cast<const T*>(p->payload.get());
    }
    return nullptr;
  }

  // Two errors are equal when they are the same value (or both success).
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// "context: <cause>", keeping the cause for Is/As. Wrapping success gives success.
inline Error Wrap(std::string_view context, const Error& cause) {
  if (cause.ok()) return Error();
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return Error::WithCause(std::move(msg), cause);
}

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}   // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<1>(v_);
  }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace cwent::base
