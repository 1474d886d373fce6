#pragma once
// The one main loop every piece of shared state lives on.
#include <chrono>
#include <functional>

namespace lw {

using Clock = std::chrono::steady_clock;

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs fn on the main loop soon. Safe to call from any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Runs fn on the main loop once `delay` has passed on the monotonic clock.
  virtual void postAfter(Clock::duration delay, std::function<void()> fn) = 0;
  // Runs work off the main loop; work must report back only through post().
  virtual void runInBackground(std::function<void()> work) = 0;
  virtual Clock::time_point now() const = 0;
};

// The process's main loop, installed once at start-up (or by a test fixture).
MainLoop& mainLoop();
void setMainLoop(MainLoop* loop);

}  // namespace lw
