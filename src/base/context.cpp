/*
 * Keeps cancellation in one shared State: the mutex guards the flag, the callback map and the id
 * counter, and the condition variable wakes WaitFor when Cancel sets the flag.
 */
#include "base/context.h"

#include <vector>

namespace nimbrel {

Context::Context() : state_(std::make_shared<State>()) {}

void Context::Cancel() const {
  // Callbacks are moved out under the lock and run after it is released, so a callback may call
  // Unregister without deadlocking.
  std::vector<std::function<void()>> to_run;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    for (auto& [id, cb] : state_->callbacks) to_run.push_back(std::move(cb));
    state_->callbacks.clear();
  }
  state_->cv.notify_all();
  for (auto& cb : to_run) cb();
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled; });
}

Context::CallbackId Context::OnCancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      CallbackId id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  // 0 is never issued as a real id, since next_id starts at 1.
  return 0;
}

void Context::Unregister(CallbackId id) const {
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

}  // namespace nimbrel
