// A cancellation context: one owner cancels, any number of workers watch.
//
// Blocking operations that honour a context (TCP dials, WebRTC waits) either
// poll Done()/WaitFor() or register a callback that wakes them up when the
// context is cancelled. Copies of a Context share the same state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace nimbrel {

class Context {
 public:
  // A fresh, not yet cancelled context.
  Context();

  // Cancels the context. Idempotent; runs every registered callback once,
  // outside the context's lock.
  void Cancel() const;

  bool Done() const;

  // Blocks until the context is cancelled or `timeout` has passed; returns
  // true when it was cancelled.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // The error to report when an operation stops because of the context.
  static const Error& Err() { return ErrContextCancelled; }

  // Registers a callback run when the context is cancelled (at once, on the
  // calling thread, when it already is). Returns a handle for Unregister.
  using CallbackId = std::uint64_t;
  CallbackId OnCancel(std::function<void()> callback) const;
  void Unregister(CallbackId id) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;  // guarded by mu
    CallbackId next_id = 1;  // guarded by mu
    std::map<CallbackId, std::function<void()>> callbacks;  // guarded by mu
  };
  std::shared_ptr<State> state_;
};

// Registers a cancel callback for the lifetime of a scope.
class ScopedCancelCallback {
 public:
  ScopedCancelCallback(const Context& ctx, std::function<void()> callback)
      : ctx_(ctx), id_(ctx.OnCancel(std::move(callback))) {}
  ~ScopedCancelCallback() { ctx_.Unregister(id_); }
  ScopedCancelCallback(const ScopedCancelCallback&) = delete;
  ScopedCancelCallback& operator=(const ScopedCancelCallback&) = delete;

 private:
  Context ctx_;
  Context::CallbackId id_;
};

}  // namespace nimbrel
