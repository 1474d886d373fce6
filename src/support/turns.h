#pragma once
// Turns for main-loop tasks: one task at a time holds the turn, the others wait in order.
//
//   auto turn = turns.wait();
//   co_await turn;                 // now this task's turn
//   Turns::Holder held(turns);     // ends the turn however the task goes on (also by an exception)
#include <coroutine>
#include <deque>
#include <memory>
#include <utility>

#include "support/main_loop.h"

namespace lw {

class Turns {
 public:
  struct Wait {
    Turns& turns;
    bool await_ready() const noexcept {
      if (turns.state_->taken) return false;
      turns.state_->taken = true;
      return true;
    }
    void await_suspend(std::coroutine_handle<> h) { turns.state_->waiting.push_back(h); }
    void await_resume() const noexcept {}
  };

  // Ends the holder's turn when it goes.
  class Holder {
   public:
    explicit Holder(Turns& turns) : turns_(&turns) {}
    ~Holder() { release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    void release() {
      if (turns_) std::exchange(turns_, nullptr)->next();
    }

   private:
    Turns* turns_;
  };

  // Awaiting it returns once every earlier waiter has had its turn.
  Wait wait() { return Wait{*this}; }
  bool taken() const { return state_->taken; }

 private:
  struct State {
    std::deque<std::coroutine_handle<>> waiting;
    bool taken = false;
  };

  // Hands the turn to the next waiter, which resumes in a main-loop turn of its own; a waiter whose
  // Turns is gone by then is not resumed.
  void next() {
    if (state_->waiting.empty()) {
      state_->taken = false;
      return;
    }
    const auto h = state_->waiting.front();
    state_->waiting.pop_front();
    mainLoop().post([life = std::weak_ptr<State>(state_), h] {
      if (!life.expired()) h.resume();
    });
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lw
