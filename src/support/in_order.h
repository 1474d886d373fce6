#pragma once
// Background jobs that report back in the order they were started: each job runs off the main loop as
// soon as a thread is free, but its step on the main loop waits for the steps of every job started
// before it. For snapshots that travel to the page by different ways (an event, a command's reply): one
// taken later never reaches the page before one taken earlier, however long each takes to write.
// Lives on the main loop.
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/log.h"
#include "support/main_loop.h"

namespace lw {

class InOrder {
 public:
  // Runs `job` off the main loop (it gets plain values only and must not throw), then `then` on the main
  // loop once the `then` of every job started before has run.
  void run(Work kind, std::function<void()> job, std::function<void()> then) {
    const std::uint64_t ticket = state_->started++;
    mainLoop().runInBackground(
        kind, [state = state_, ticket, job = std::move(job), then = std::move(then)]() mutable {
          job();
          mainLoop().post([state = std::move(state), ticket, then = std::move(then)]() mutable {
            state->done.emplace(ticket, std::move(then));
            finishDue(*state);
          });
        });
  }

  // The same awaited from a task, named first as background() is:
  //   auto work = order.job(Work::General, fn); auto r = co_await work;
  template <typename F>
  class Job {
   public:
    using Result = std::invoke_result_t<F&>;
    Job(InOrder& order, Work kind, F fn) : order_(order), kind_(kind), fn_(std::move(fn)) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      order_.run(
          kind_,
          [this] {
            try {
              result_.emplace(fn_());
            } catch (...) {
              error_ = std::current_exception();
            }
          },
          [h] { h.resume(); });
    }
    Result await_resume() {
      if (error_) std::rethrow_exception(error_);
      return std::move(*result_);
    }

   private:
    InOrder& order_;
    Work kind_;
    F fn_;
    std::optional<Result> result_;
    std::exception_ptr error_;
  };
  template <typename F>
  Job<F> job(Work kind, F fn) {
    return Job<F>(*this, kind, std::move(fn));
  }

 private:
  struct State {
    std::uint64_t started = 0;
    std::uint64_t due = 0;  // the next ticket whose step may run
    std::map<std::uint64_t, std::function<void()>> done;
  };

  static void finishDue(State& state) {
    while (!state.done.empty() && state.done.begin()->first == state.due) {
      auto step = std::move(state.done.begin()->second);
      state.done.erase(state.done.begin());
      ++state.due;
      try {
        step();
      } catch (...) {
        log::caught(log::Level::warning, "finishing background work in order");
      }
    }
  }

  // Shared with the jobs on their way, which may finish after this object is gone.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lw
