#pragma once
// A deterministic main loop with virtual time, for tests.
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "support/main_loop.h"

namespace lw {

class ManualLoop final : public MainLoop {
 public:
  ManualLoop();
  ~ManualLoop() override;

  void post(std::function<void()> fn) override;
  void postAfter(Clock::duration delay, std::function<void()> fn) override;
  // Background work is queued and run inline by runUntilIdle, so tests stay single-threaded.
  void runInBackground(std::function<void()> work) override;
  Clock::time_point now() const override { return now_; }

  // Runs posted work and background work until nothing is ready at the current time.
  void runUntilIdle();
  // Moves virtual time forward, running every timer that falls due, in time order.
  void advance(Clock::duration by);
  size_t pendingTimers() const { return timers_.size(); }

 private:
  bool runOne();

  Clock::time_point now_;
  std::mutex mutex_;  // post() may be called from another thread in integration tests
  std::deque<std::function<void()>> ready_;
  std::deque<std::function<void()>> background_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  MainLoop* previous_;
};

}  // namespace lw
