#pragma once
// A main-loop count of something scarce, such as the bytes of page reads in flight. A take waits its turn
// (first come, first served) until enough is free, and is never refused: one larger than the whole
// budget waits until all of it is free. Used only on the main loop.
#include <coroutine>
#include <cstdint>
#include <deque>
#include <utility>

#include "support/main_loop.h"

namespace lw {

class Budget {
 public:
  explicit Budget(std::int64_t total) : total_(total), free_(total) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // What a take holds; given back when it goes.
  class Lease {
   public:
    Lease() = default;
    Lease(Budget* budget, std::int64_t amount) : budget_(budget), amount_(amount) {}
    Lease(Lease&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), amount_(std::exchange(other.amount_, 0)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        amount_ = std::exchange(other.amount_, 0);
      }
      return *this;
    }
    ~Lease() { release(); }
    void release() {
      if (budget_) std::exchange(budget_, nullptr)->give(amount_);
    }

   private:
    Budget* budget_ = nullptr;
    std::int64_t amount_ = 0;
  };

  struct Take {
    Budget& budget;
    std::int64_t amount;
    bool await_ready() {
      if (!budget.waiting_.empty() || budget.free_ < amount) return false;
      budget.free_ -= amount;
      return true;
    }
    void await_suspend(std::coroutine_handle<> h) { budget.waiting_.push_back({amount, h}); }
    Lease await_resume() { return Lease(&budget, amount); }
  };
  // Name the awaitable before co_await (see task.h).
  Take take(std::int64_t amount) { return Take{*this, amount < 0 ? 0 : amount > total_ ? total_ : amount}; }

  std::int64_t available() const { return free_; }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Waiter {
    std::int64_t amount;
    std::coroutine_handle<> handle;
  };
  void give(std::int64_t amount) {
    free_ += amount;
    while (!waiting_.empty() && waiting_.front().amount <= free_) {
      const Waiter next = waiting_.front();
      waiting_.pop_front();
      free_ -= next.amount;
      // Resumed from the loop, not from inside whoever gave back.
      mainLoop().post([h = next.handle] { h.resume(); });
    }
  }

  std::int64_t total_;
  std::int64_t free_;
  std::deque<Waiter> waiting_;
};

}  // namespace lw
