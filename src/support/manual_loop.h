#pragma once
// A deterministic main loop with virtual time, for tests.
#include <cstddef>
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
  using MainLoop::runInBackground;
  // Background work is queued and run inline by runUntilIdle, so tests stay single-threaded.
  void runInBackground(Work kind, std::function<void()> work) override;
  Clock::time_point now() const override { return now_; }

  // Runs posted work and background work until nothing is ready at the current time.
  void runUntilIdle();
  // Moves virtual time forward, running every timer that falls due, in time order.
  void advance(Clock::duration by);
  size_t pendingTimers() const { return timers_.size(); }

  // While held, background work stays queued (main-loop work still runs), so a test can see what is
  // in flight at once; runBackground() then runs what is queued.
  void holdBackground(bool on) { holdBackground_ = on; }
  std::size_t queuedBackground(Work kind) const;
  void runBackground();
  // Runs the oldest queued background job alone; what it posts waits for the next run. False when
  // nothing is queued.
  bool runOneBackground();

 private:
  bool runOne();

  Clock::time_point now_;
  mutable std::mutex mutex_;  // post() may be called from another thread in integration tests
  std::deque<std::function<void()>> ready_;
  std::deque<std::pair<Work, std::function<void()>>> background_;
  bool holdBackground_ = false;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  MainLoop* previous_;
};

}  // namespace lw
