#pragma once
// Deliveries of one kind to a receiver that takes them one at a time, like a page that must read each
// event in order: at most one is on its way; what is offered meanwhile waits, only the newest, and goes
// once the receiver has taken the one on its way. Lives on the main loop.
//
// A delivery that waits is made when it goes, not when it is offered, so a snapshot built then holds
// every change offered meanwhile. Nothing is timed: a receiver that never answers gets nothing more.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "support/log.h"

namespace lw {

class OneInFlight {
 public:
  // Starts one delivery and calls `taken` once the receiver has taken it, later and on the main loop
  // (never from inside the call). A delivery that throws counts as not sent; `taken` never throws.
  using Send = std::function<void(std::function<void()> taken)>;

  // Sends now when nothing is on its way, else keeps `send` as the one to make next, replacing any that
  // waited. Throws what a delivery made now throws.
  void offer(Send send) {
    if (state_->busy) {
      state_->waiting = std::move(send);
      return;
    }
    start(state_, std::move(send));
  }
  // A delivery is on its way.
  bool busy() const { return state_->busy; }
  // A delivery waits for the one on its way.
  bool waiting() const { return static_cast<bool>(state_->waiting); }

 private:
  struct State {
    bool busy = false;
    std::uint64_t number = 0;  // of the delivery on its way; a late or second `taken` of another is ignored
    Send waiting;
  };

  static void start(const std::shared_ptr<State>& state, Send send) {
    state->busy = true;
    const std::uint64_t number = ++state->number;
    // The receiver's answer may come after this object is gone: it then finds nothing to do.
    auto taken = [weak = std::weak_ptr<State>(state), number] {
      const auto s = weak.lock();
      if (!s || !s->busy || s->number != number) return;
      s->busy = false;
      auto next = std::exchange(s->waiting, nullptr);
      if (!next) return;
      try {
        start(s, std::move(next));
      } catch (...) {
        // The receiver misses this one; the next offer sends afresh.
        log::caught(log::Level::warning, "making a delivery that waited");
      }
    };
    try {
      send(std::move(taken));
    } catch (...) {
      state->busy = false;
      throw;
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lw
