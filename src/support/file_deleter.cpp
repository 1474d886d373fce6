#include "support/file_deleter.h"

#include <fcntl.h>
#include <unistd.h>

#include <coroutine>
#include <utility>

#include "support/main_loop.h"

namespace lw {

struct FileDeleter::State {
  int held = 0;  // descriptors whose close is on its way
  std::vector<std::coroutine_handle<>> waitingForRoom;
  std::vector<std::coroutine_handle<>> waitingForFree;

  // Resumes, each in a turn of its own, everyone in `waiting`; each looks again for itself.
  static void wakeAll(std::vector<std::coroutine_handle<>>& waiting) {
    for (const auto h : std::exchange(waiting, {})) mainLoop().post([h] { h.resume(); });
  }

  void closed() {
    --held;
    wakeAll(waitingForRoom);
    if (held == 0) wakeAll(waitingForFree);
  }

  struct Wait {
    std::vector<std::coroutine_handle<>>& list;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { list.push_back(h); }
    void await_resume() const noexcept {}
  };
};

FileDeleter::FileDeleter() : state_(std::make_shared<State>()) {}

FileDeleter::~FileDeleter() = default;

Task<void> FileDeleter::remove(std::vector<std::string> paths,
                               std::function<bool(const std::string&)> mayDelete) {
  // Shared with the closes, so a deletion outlives the deleter that began it.
  const auto state = state_;
  for (const auto& path : paths) {
    while (state->held >= kHeldAtOnce) {
      auto room = State::Wait{state->waitingForRoom};
      co_await room;
    }
    if (mayDelete && !mayDelete(path)) continue;
    // The file itself, not what a symlink names; no read permission is needed for this.
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ::unlink(path.c_str());  // a missing file is fine; a failure leaves the file, as a plain unlink would
    if (fd < 0) continue;
    ++state->held;
    mainLoop().runInBackground(Work::General, [fd, weak = std::weak_ptr<State>(state)] {
      ::close(fd);  // the blocks are freed here, with the last reference
      mainLoop().post([weak] {
        if (const auto s = weak.lock()) s->closed();
      });
    });
  }
}

Task<void> FileDeleter::freed() {
  const auto state = state_;
  while (state->held > 0) {
    auto free = State::Wait{state->waitingForFree};
    co_await free;
  }
}

}  // namespace lw
