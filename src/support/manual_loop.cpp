/*
 * Keeps the process's main loop pointer and implements a loop whose clock moves only when
 * advance() is called. Work goes into three queues, and runOne picks from them in a fixed order:
 * posted work, then background work unless it is held, then timers that are due. Constructing a
 * ManualLoop installs it and destroying it puts the earlier loop back, so nested ones must go in
 * reverse order.
 */
#include "support/manual_loop.h"

#include <stdexcept>

namespace lw {

namespace {
MainLoop* installed = nullptr;
}

MainLoop& mainLoop() {
  if (!installed) throw std::logic_error("no main loop installed");
  return *installed;
}

void setMainLoop(MainLoop* loop) { installed = loop; }

// previous_ takes the installed loop before the body replaces it. Time starts an hour past the
// clock's epoch, so a default time point already lies in the past.
ManualLoop::ManualLoop() : now_(Clock::time_point{} + std::chrono::hours(1)), previous_(installed) {
  setMainLoop(this);
}

ManualLoop::~ManualLoop() { setMainLoop(previous_); }

void ManualLoop::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  ready_.push_back(std::move(fn));
}

void ManualLoop::postAfter(Clock::duration delay, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  // Timers with the same due time stay in the order they were added, as a multimap keeps equal
  // keys that way.
  timers_.emplace(now_ + delay, std::move(fn));
}

void ManualLoop::runInBackground(Work kind, std::function<void()> work) {
  std::lock_guard lock(mutex_);
  background_.emplace_back(kind, std::move(work));
}

std::size_t ManualLoop::queuedBackground(Work kind) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& job : background_) n += job.first == kind ? 1 : 0;
  return n;
}

// Lifts the hold for one full run, which also runs posted work and due timers, then restores it.
void ManualLoop::runBackground() {
  const bool held = holdBackground_;
  holdBackground_ = false;
  runUntilIdle();
  holdBackground_ = held;
}

bool ManualLoop::runOneBackground() {
  std::function<void()> fn;
  {
    // The lock ends before fn runs, because fn may post more work and this mutex cannot be locked
    // twice by one thread.
    std::lock_guard lock(mutex_);
    if (background_.empty()) return false;
    fn = std::move(background_.front().second);
    background_.pop_front();
  }
  fn();
  return true;
}

bool ManualLoop::runOne() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    if (!ready_.empty()) {
      fn = std::move(ready_.front());
      ready_.pop_front();
    } else if (!background_.empty() && !holdBackground_) {
      fn = std::move(background_.front().second);
      background_.pop_front();
    } else if (!timers_.empty() && timers_.begin()->first <= now_) {
      fn = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
    } else {
      return false;
    }
  }
  fn();
  return true;
}

void ManualLoop::runUntilIdle() {
  while (runOne()) {
  }
}

// Steps from one due time to the next, so each timer sees its own time as now(). With timers at
// +1s and +5s, advance(3s) runs the first at +1s and stops at +3s. Timers added on the way also
// run if they fall due by the target.
void ManualLoop::advance(Clock::duration by) {
  const auto target = now_ + by;
  runUntilIdle();
  for (;;) {
    Clock::time_point next;
    {
      std::lock_guard lock(mutex_);
      if (timers_.empty() || timers_.begin()->first > target) break;
      next = timers_.begin()->first;
    }
    if (next > now_) now_ = next;
    runUntilIdle();
  }
  now_ = target;
  runUntilIdle();
}

}  // namespace lw
