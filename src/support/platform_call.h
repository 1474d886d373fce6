#pragma once
// The one way an adapter awaits the platform (a GLib async call, a signal, a curl transfer).
//
//   PlatformCall<Reply> asking([args](Completion<Reply> done) {
//     startTheCall(args, new Completion<Reply>(std::move(done)));   // the platform's callback resolves it
//   });
//   Reply reply = co_await asking;
//
// The answer is kept in state the call shares with every Completion, never in the coroutine frame, so
// a callback that comes late touches only what it co-owns. The awaiting coroutine is resumed exactly
// once, always on a fresh main-loop turn (never from inside the platform's callback, nor inline when
// the answer is there at once). When the awaiting task is destroyed first (its frame, and this awaiter
// with it, goes), the call knows: whenTaskGone runs, and a later answer is dropped and resumes nothing.
//
// Awaitable only once named, for the reason given at background() in task.h. Call a Completion on the
// main loop only.
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/log.h"
#include "support/main_loop.h"

namespace lw {

namespace detail {
template <typename T>
struct PlatformCallState {
  std::coroutine_handle<> waiter;  // empty until awaited, and again once resumed or once the task is gone
  std::optional<T> value;
  std::exception_ptr error;
  std::function<void()> whenGone;
  bool answered = false;
  bool resumed = false;
  bool gone = false;
};
}  // namespace detail

// The adapter's hold on one platform call: copy it into whatever the platform calls back.
template <typename T>
class Completion {
 public:
  Completion() = default;  // answers nothing, until one from a PlatformCall is assigned

  // The call's answer; only the first answer counts.
  void resolve(T value) const {
    if (!open()) return;
    state_->value.emplace(std::move(value));
    settle();
  }
  // The call failed: co_await rethrows the error.
  void fail(std::exception_ptr error) const {
    if (!open()) return;
    state_->error = std::move(error);
    settle();
  }
  void fail(const std::string& message) const { fail(std::make_exception_ptr(std::runtime_error(message))); }

  // The awaiting task is gone: nothing waits for the answer any more.
  bool taskGone() const { return !state_ || state_->gone; }
  bool answered() const { return state_ && state_->answered; }

  // Runs fn (on the main loop) if the awaiting task goes before the call has answered, so the adapter
  // can stop the platform's work; let fn hold the adapter's state weakly, or at least never this
  // Completion. Runs fn at once when the task is gone already.
  void whenTaskGone(std::function<void()> fn) const {
    if (!state_ || state_->answered) return;
    if (state_->gone) {
      fn();
      return;
    }
    state_->whenGone = std::move(fn);
  }

 private:
  template <typename>
  friend class PlatformCall;
  using State = detail::PlatformCallState<T>;
  explicit Completion(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool open() const { return state_ && !state_->answered && !state_->gone; }

  void settle() const {
    state_->answered = true;
    state_->whenGone = nullptr;
    mainLoop().post([state = state_] {
      if (!state->waiter) return;  // the task went meanwhile
      state->resumed = true;
      std::exchange(state->waiter, {}).resume();
    });
  }

  std::shared_ptr<State> state_;
};

template <typename T>
class PlatformCall {
 public:
  // start runs when the call is awaited, while the awaiting frame is alive; what the platform calls
  // back later must hold its Completion (and anything else it uses) itself, never the frame.
  explicit PlatformCall(std::function<void(Completion<T>)> start) : start_(std::move(start)) {}
  PlatformCall(const PlatformCall&) = delete;
  PlatformCall& operator=(const PlatformCall&) = delete;

  // Reached when the awaiting frame is destroyed, after its resumption or instead of it.
  ~PlatformCall() {
    if (state_->resumed) return;
    state_->gone = true;
    state_->waiter = {};
    state_->value.reset();
    state_->error = nullptr;
    if (auto fn = std::exchange(state_->whenGone, nullptr)) {
      try {
        fn();
      } catch (...) {
        // The platform's work is left to end on its own; its answer is dropped.
        log::caught(log::Level::warning, "giving up a platform call whose task went");
      }
    }
  }

  class Awaiter {
   public:
    explicit Awaiter(PlatformCall& call) : call_(call) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      auto& state = *call_.state_;
      state.waiter = h;
      try {
        std::exchange(call_.start_, nullptr)(Completion<T>(call_.state_));
      } catch (...) {
        // Thrown at the co_await; an answer already given resumes nothing.
        state.waiter = {};
        state.gone = true;
        state.whenGone = nullptr;
        throw;
      }
    }
    T await_resume() {
      auto& state = *call_.state_;
      if (state.error) std::rethrow_exception(state.error);
      return std::move(*state.value);
    }

   private:
    PlatformCall& call_;
  };

  Awaiter operator co_await() & { return Awaiter(*this); }
  // Name the call first (see above).
  Awaiter operator co_await() && = delete;

 private:
  std::function<void(Completion<T>)> start_;
  std::shared_ptr<detail::PlatformCallState<T>> state_ = std::make_shared<detail::PlatformCallState<T>>();
};

}  // namespace lw
