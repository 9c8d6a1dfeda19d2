// One owner for one operating-system handle.
//
// UniqueHandle<Traits> holds a value of the handle type and closes it exactly
// once: when the owner is destroyed, reset or assigned over. It can be moved
// but not copied, so two owners of one handle cannot arise by mistake.
//
// Traits describe the handle kind:
//   static Value Invalid();            the "no handle" value
//   static bool IsValid(Value v);      optional; default v != Invalid()
//   static Code Close(Value v);        releases v; returns 0 or the platform's
//                                      error code (any integral type)
// The platform kinds live in base/posix/fd.h and base/win/handles.h; a module
// with its own kind (a WinHTTP handle, say) writes a small traits struct.
#pragma once

#include <type_traits>
#include <utility>

namespace nimbrel {

template <class Traits>
class UniqueHandle {
 public:
  using Value = std::remove_cvref_t<decltype(Traits::Invalid())>;
  using CloseCode = decltype(Traits::Close(std::declval<Value>()));

  UniqueHandle() noexcept : value_(Traits::Invalid()) {}
  explicit UniqueHandle(Value v) noexcept : value_(v) {}
  ~UniqueHandle() { reset(); }

  UniqueHandle(UniqueHandle&& o) noexcept : value_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  Value get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return IsValid(value_); }

  // Gives the handle up without closing it; the caller owns it now.
  [[nodiscard]] Value release() noexcept { return std::exchange(value_, Traits::Invalid()); }

  // Closes the handle held (if any) and takes `v` in its place.
  void reset(Value v = Traits::Invalid()) noexcept {
    Value old = std::exchange(value_, v);
    if (IsValid(old)) (void)Traits::Close(old);
  }

  // Closes now and reports the close's own outcome: 0, or the platform's
  // error code. An empty owner reports 0.
  CloseCode close() noexcept {
    if (!*this) return CloseCode{};
    return Traits::Close(release());
  }

  static bool IsValid(Value v) noexcept {
    if constexpr (requires { Traits::IsValid(v); }) {
      return Traits::IsValid(v);
    } else {
      return v != Traits::Invalid();
    }
  }

 private:
  Value value_;
};

// Runs a function on every way out of a scope unless dismissed first.
template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (active_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The function will not run.
  void Dismiss() noexcept { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

}  // namespace nimbrel
