#pragma once
// A small coroutine type for main-loop work: started on the main loop, resumed only on it.
//
//   Task<int> f() { co_await sleepFor(1s); auto work = background([] { return 42; }); co_return co_await
//   work; } spawn(g());   // start a Task<void> without waiting for it
//
// A Task is lazy: it starts when awaited or spawned. Exceptions travel to the awaiter.
//
// GCC 12 miscompiles two kinds of temporaries inside a co_await expression: a lambda and a braced
// aggregate (`co_await f(Request{...})`) are built in one slot of the coroutine frame and used and
// destroyed in another, so what they own is freed twice. background() cannot be awaited unnamed, so
// its lambda is always built outside the co_await (see below); for a Task taking an aggregate, name
// the task first: `auto load = f(Request{...}); co_await load;`. The unit tests run under
// AddressSanitizer with GCC and with clang (scripts/test.sh).
// A coroutine lambda's captures live in its closure, so keep the closure alive while its task runs.
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/log.h"
#include "support/main_loop.h"

namespace lw {

template <typename T = void>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  explicit Task(Handle h) noexcept : handle_(h) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    handle_.promise().continuation = awaiter;
    return handle_;
  }
  T await_resume() { return handle_.promise().take(); }

 private:
  Handle handle_;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>{std::coroutine_handle<Promise<T>>::from_promise(*this)};
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>{std::coroutine_handle<Promise<void>>::from_promise(*this)};
}

// A self-destroying coroutine that owns a spawned task until it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {}
  };
};

inline Detached runDetached(Task<void> task) {
  try {
    co_await task;
  } catch (...) {
    // A spawned task owns its failures; whatever escapes is dropped here.
    log::caught(log::Level::warning, "a task running on its own");
  }
}
}  // namespace detail

// Starts a task now, on the calling (main) thread, and lets it run to its end on its own.
inline void spawn(Task<void> task) { detail::runDetached(std::move(task)); }

// Suspends for `delay` on the main loop's monotonic clock.
struct SleepFor {
  Clock::duration delay;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    mainLoop().postAfter(delay, [h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};
inline SleepFor sleepFor(Clock::duration delay) { return SleepFor{delay}; }

// Runs fn off the main loop on values it owns, and resumes on the main loop with its result
// (or rethrows what it threw). fn must never touch a core object.
//
// Awaitable only once named: `auto work = background(fn); auto r = co_await work;`. GCC 12 builds
// a lambda written inside a co_await expression wrongly (it is constructed in one slot of the frame
// and used and destroyed in another, so what it captured is freed twice), and no awaiter can repair
// that afterwards; so `co_await background([x] { ... })` does not compile.
template <typename F>
class Background {
 public:
  using Result = std::invoke_result_t<F&>;
  Background(Work kind, F fn) : kind_(kind), fn_(std::move(fn)) {}
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  class Awaiter {
   public:
    explicit Awaiter(Background& work) : work_(work) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      Background* work = &work_;
      mainLoop().runInBackground(work->kind_, [work, h] {
        try {
          if constexpr (std::is_void_v<Result>) {
            work->fn_();
          } else {
            work->result_.emplace(work->fn_());
          }
        } catch (...) {
          work->error_ = std::current_exception();
        }
        mainLoop().post([h] { h.resume(); });
      });
    }
    Result await_resume() {
      if (work_.error_) std::rethrow_exception(work_.error_);
      if constexpr (!std::is_void_v<Result>) return std::move(*work_.result_);
    }

   private:
    Background& work_;
  };

  Awaiter operator co_await() & { return Awaiter(*this); }
  // Name the work first (see above).
  Awaiter operator co_await() && = delete;

 private:
  struct Empty {};
  Work kind_;
  F fn_;
  std::conditional_t<std::is_void_v<Result>, Empty, std::optional<Result>> result_;
  std::exception_ptr error_;
};

template <typename F>
Background<F> background(F fn) {
  return Background<F>(Work::General, std::move(fn));
}

// The same on the threads of one kind of work.
template <typename F>
Background<F> background(Work kind, F fn) {
  return Background<F>(kind, std::move(fn));
}

}  // namespace lw
