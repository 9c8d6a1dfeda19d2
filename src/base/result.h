// Result<T>: a value or an Error, never both, never neither.
//
//   Result<int> r = Parse(text);
//   if (!r) return r.error();
//   use(*r);
//
// Result<void> carries only success or an Error; success is spelled `Ok`.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace nimbrel {

struct OkTag {
  // The explicit constructor keeps a bare {} from converting to OkTag, so a success has to be
  // written as Ok.
  explicit constexpr OkTag(int) {}
};
inline constexpr OkTag Ok{0};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(const Error& error) : v_(std::in_place_index<1>, error) {}
  // Converts anything T can be built from, such as a string literal for Result<std::string>; T,
  // Error and Result itself are excluded so they reach the exact overloads.
  template <class U,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::decay_t<U>, T> &&
                                     !std::is_same_v<std::decay_t<U>, Error> &&
                                     !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  // Index 0 holds the value and index 1 the Error, as the constructors place them.
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // On an rvalue Result the value is moved out, leaving the stored T moved-from.
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Calling error() on a success is a precondition failure, checked only by the assert.
  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result(OkTag) {}
  Result(const Error& error) : err_(error) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *err_; }

 private:
  // Empty means success; holding an Error means failure.
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace nimbrel
