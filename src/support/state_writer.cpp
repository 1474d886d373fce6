#include "support/state_writer.h"

#include <cerrno>
#include <coroutine>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "support/atomic_file.h"
#include "support/log.h"
#include "support/main_loop.h"

namespace lw {

namespace {

// Runs off the main loop on its own copies; 0 or the errno of what failed.
int writeNow(const std::string& path, const std::string& text, unsigned mode, bool privateFolder) {
  try {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (!folder.empty()) {
      if (privateFolder)
        makePrivateFolders(folder);
      else
        makeFolders(folder);
    }
    writeFileAtomically(path, text, mode);
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EIO;
  } catch (...) {
    log::caught(log::Level::warning, "writing a state file");
    return EIO;
  }
}

}  // namespace

struct StateWriter::State {
  struct Waiter {
    std::coroutine_handle<> handle;
    // Points into the Landed object of the suspended coroutine, and is written before that
    // coroutine resumes.
    int* result;
  };

  std::string path;
  unsigned mode;
  bool privateFolder;
  std::uint64_t latest = 0;
  std::uint64_t ended = 0;  // the newest number whose write has ended
  int endedResult = 0;
  bool writing = false;
  bool held = false;
  std::optional<std::pair<std::uint64_t, std::string>> queued;
  // The newest content, when its write failed; dropped as soon as newer content comes.
  std::optional<std::pair<std::uint64_t, std::string>> unwritten;
  std::multimap<std::uint64_t, Waiter> waiters;

  void start(std::uint64_t number, std::string text, const std::shared_ptr<State>& self) {
    std::weak_ptr<State> weak = self;
    mainLoop().runInBackground([weak, number, path = path, text = std::move(text), mode = mode,
                                privateFolder = privateFolder]() mutable {
      const int result = writeNow(path, text, mode, privateFolder);
      // A text that did not land comes back, to be tried again.
      std::optional<std::string> back;
      if (result != 0) back = std::move(text);
      mainLoop().post([weak, number, result, back = std::move(back)]() mutable {
        if (auto state = weak.lock()) state->finished(number, result, std::move(back), state);
      });
    });
    // Only once the write is handed over: with no loop to take it, later writes still try.
    writing = true;
  }

  void finished(std::uint64_t number, int result, std::optional<std::string> text,
                const std::shared_ptr<State>& self) {
    writing = false;
    if (result != 0) log::warning("saving ", path, " failed: ", log::errorText(result));
    // The same number again is the retry of a failed write.
    if (number >= ended) {
      ended = number;
      endedResult = result;
    }
    if (result == 0 && unwritten && unwritten->first <= number) unwritten.reset();
    if (result != 0 && text && number == latest) unwritten.emplace(number, std::move(*text));
    wake(number, result);
    if (queued && !held) {
      auto [next, text] = std::move(*queued);
      queued.reset();
      start(next, std::move(text), self);
    }
  }

  // Resumes, each in a turn of its own, every waiter this write covers.
  void wake(std::uint64_t upTo, int result) {
    const auto end = waiters.upper_bound(upTo);
    for (auto it = waiters.begin(); it != end; ++it) {
      *it->second.result = result;
      mainLoop().post([h = it->second.handle] { h.resume(); });
    }
    waiters.erase(waiters.begin(), end);
  }

  struct Landed {
    std::shared_ptr<State>& state;
    std::uint64_t number;
    int result = 0;
    bool await_ready() {
      // Numbers up to `ended` are answered at once with the result of the newest ended write,
      // which may be later than the one asked about.
      if (number > state->ended) return false;
      result = state->endedResult;
      return true;
    }
    void await_suspend(std::coroutine_handle<> h) { state->waiters.emplace(number, Waiter{h, &result}); }
    int await_resume() const noexcept { return result; }
  };
};

StateWriter::StateWriter(std::string path, unsigned mode, bool privateFolder)
    : state_(std::make_shared<State>()) {
  state_->path = std::move(path);
  state_->mode = mode;
  state_->privateFolder = privateFolder;
}

StateWriter::~StateWriter() {
  if (!state_ || state_->waiters.empty()) return;
  // Whoever still waits hears that the write will not come, and finds its owner gone.
  try {
    state_->wake(~std::uint64_t{0}, ECANCELED);
  } catch (...) {
    // No main loop any more: nothing is left to resume.
    log::caught(log::Level::debug, "telling the waiters of a state file that it is gone");
  }
}

StateWriter::StateWriter(StateWriter&&) noexcept = default;
StateWriter& StateWriter::operator=(StateWriter&&) noexcept = default;

std::uint64_t StateWriter::write(std::string text) {
  State& s = *state_;
  const std::uint64_t number = ++s.latest;
  s.unwritten.reset();
  if (s.writing || s.held) {
    s.queued.emplace(number, std::move(text));
  } else {
    s.start(number, std::move(text), state_);
  }
  return number;
}

std::uint64_t StateWriter::latest() const { return state_->latest; }

bool StateWriter::writing() const { return state_->writing; }

bool StateWriter::failed() const { return state_->unwritten.has_value(); }

Task<int> StateWriter::landed(std::uint64_t number) {
  // This copy keeps State alive while the coroutine waits, even if the StateWriter is destroyed,
  // and Landed refers to it.
  auto state = state_;
  State::Landed wait{state, number};
  co_return co_await wait;
}

// A running write still finishes, but later versions are only queued.
void StateWriter::hold() { state_->held = true; }

bool StateWriter::flush() {
  State& s = *state_;
  if (s.writing) return false;
  auto& next = s.queued ? s.queued : s.unwritten;
  if (!next) return false;
  auto [number, text] = std::move(*next);
  next.reset();
  s.start(number, std::move(text), state_);
  return true;
}

}  // namespace lw
