#include "kept/upload_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "kept/upload.h"
#include "support/log.h"

namespace lw {

namespace {

constexpr double kLongWait = 3600;
constexpr double kUnsavedDropWait = 600;
constexpr auto kRetentionEvery = std::chrono::seconds(3600);

void showStatus(KeptLibrary& library, Status status) {
  library.setStatus(std::move(status));
  if (library.onChange) library.onChange();
}

// Resumes the waiting loop once: after `delay`, or as soon as `woken` is set, whichever comes first.
struct WakeableSleep {
  KeptLibrary& library;
  Clock::duration delay;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    auto resumed = std::make_shared<bool>(false);
    auto resume = [h, resumed] {
      if (std::exchange(*resumed, true)) return;
      h.resume();
    };
    mainLoop().postAfter(delay, resume);
    // Posted, so the loop never runs inside the command or copy that woke it.
    library.woken.onSet([resume] { mainLoop().post(resume); });
  }
  void await_resume() const noexcept {}
};

// Why an attempt was held, the strongest reason first: the user's own switches, then the network.
std::string heldNote(const KeptLibrary& library) {
  if (library.prefs.paused) return "Paused";
  if (library.prefs.auto_ && meteredHolds(library)) return kMeteredWait;
  return "Waiting: automatic upload is off";
}

}  // namespace

void meteredChanged(KeptLibrary& library) {
  if (!library.status.active && library.status.note == kMeteredWait && !meteredHolds(library))
    library.woken = true;
}

Task<bool> waitUpTo(KeptLibrary& library, double limit) {
  const auto life = library.lifetime();
  library.woken = false;
  if (limit > 0) {
    // Whole seconds, as a wait counted in one-second steps would take.
    const auto seconds = static_cast<std::int64_t>(std::ceil(std::min(limit, 1e9)));
    auto nap = WakeableSleep{library, std::chrono::seconds(seconds)};
    co_await nap;
    if (life.expired()) co_return false;
  }
  library.woken = false;
  co_return true;
}

Task<void> uploadLoop(KeptLibrary& library, UploadLoopContext context) {
  const auto life = library.lifetime();
  std::optional<Clock::time_point> lastRetention;
  for (;;) {
    if (life.expired()) co_return;
    const auto now = mainLoop().now();
    if (!lastRetention || now - *lastRetention > kRetentionEvery) {
      lastRetention = now;
      library.pruneExpired();
    }

    // An item whose video is being kept again is about to give way to the new copy; the keep says when
    // it is over, copied or failed (woken).
    const auto next = std::find_if(library.items.begin(), library.items.end(), [&](const Item& item) {
      return item.waiting() && library.copying().count(item.vid) == 0;
    });
    double wait = 0;
    if (next == library.items.end()) {
      // A video still copying is on its way, not nothing: an immediate upload asked for meanwhile holds
      // for it.
      if (library.copying().empty()) library.force = false;
      showStatus(library, Status{});
      wait = kLongWait;
    } else {
      const Item item = *next;
      showStatus(library, Status{item.vid, std::nullopt, "Checking the connection\u2026"});
      auto run = attempt(library, context.http ? context.http() : nullptr, item);
      const UploadOutcome outcome = co_await run;
      if (life.expired()) co_return;
      log::info("upload of ", item.vid, ": ", outcomeText(outcome));
      switch (outcome.kind) {
        case UploadOutcome::Kind::finished:
          // Only the item this upload was for: one kept again meanwhile waits for its own.
          if (Item* uploaded = library.item(item.vid, item.token)) {
            uploaded->done_at = library.wallClock ? library.wallClock() : 0.0;
            uploaded->sent = uploaded->size;
          }
          library.save();
          library.announce();
          if (context.notify) context.notify("Video uploaded", item.name + " is on Lapwarden now.");
          continue;
        case UploadOutcome::Kind::dropped:
          if (library.item(item.vid, item.token)) {
            auto removal = library.remove(item.vid);
            const bool removed = co_await removal;
            if (life.expired()) co_return;
            if (!removed && library.item(item.vid, item.token)) {
              // Back in the list because the disk took no save: asking the service again at once would
              // only be told the same, over and over, while the disk stays full.
              showStatus(library, Status{std::nullopt, library.status.mbps, ""});
              wait = kUnsavedDropWait;
              break;
            }
          }
          continue;
        case UploadOutcome::Kind::superseded:
          continue;
        case UploadOutcome::Kind::held:
          showStatus(library, Status{std::nullopt, std::nullopt, heldNote(library)});
          wait = kLongWait;
          break;
        case UploadOutcome::Kind::retryLater:
          showStatus(library, Status{std::nullopt, library.status.mbps, outcome.note});
          wait = outcome.after;
          break;
      }
    }
    auto pause = waitUpTo(library, wait);
    if (!co_await pause) co_return;
  }
}

}  // namespace lw
