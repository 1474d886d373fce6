#pragma once
// The one main loop every piece of shared state lives on.
#include <chrono>
#include <functional>

namespace lw {

using Clock = std::chrono::steady_clock;

// Who background work is for. Each kind has worker threads of its own, so one kind cannot starve
// another: a keep that copies gigabytes in one long job, or a run of upload chunk reads, never holds
// up the page's reads, and page reads never hold up an upload.
enum class Work {
  General,     // everything else
  PageRead,    // file_info and read_chunk for the page
  VideoCopy,   // copying a kept video into the library
  UploadRead,  // reading upload chunks
};

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs fn on the main loop soon. Safe to call from any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Runs fn on the main loop once `delay` has passed on the monotonic clock.
  virtual void postAfter(Clock::duration delay, std::function<void()> fn) = 0;
  // Runs work off the main loop, on the threads of its kind; work must report back only through post().
  virtual void runInBackground(Work kind, std::function<void()> work) = 0;
  void runInBackground(std::function<void()> work) { runInBackground(Work::General, std::move(work)); }
  virtual Clock::time_point now() const = 0;
};

// The process's main loop, installed once at start-up (or by a test fixture).
MainLoop& mainLoop();
void setMainLoop(MainLoop* loop);

}  // namespace lw
