#include "kept/desktop_follow.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "kept/kept_library.h"
#include "kept/upload.h"
#include "kept/upload_loop.h"
#include "support/log.h"
#include "support/main_loop.h"

namespace lw {

namespace {

constexpr auto kReleaseAfter = std::chrono::seconds(1);

// What the desktop was last told, shared by the library's observer and the timers it posts.
struct Followed {
  const KeptLibrary* library = nullptr;
  Lifetime::Token life;  // the library's
  SleepInhibitor* inhibitor = nullptr;
  LauncherEntry* launcher = nullptr;
  std::optional<std::string> reason;  // the reason held now, if any
  std::uint64_t quietSince = 0;       // bumped whenever work runs, so a stale release timer does nothing
  LauncherBadge badge;                // the last badge sent; starts empty, so an idle start sends none
  bool badgeDue = false;              // a look at the badge is posted
};

void followSleep(const std::shared_ptr<Followed>& state) {
  const auto reason = sleepReason(*state->library);
  if (reason) {
    ++state->quietSince;
    if (reason != state->reason) {
      state->reason = reason;
      state->inhibitor->inhibit(*reason);
    }
  } else if (state->reason) {
    const auto quiet = ++state->quietSince;
    mainLoop().postAfter(kReleaseAfter, [weak = std::weak_ptr<Followed>(state), quiet] {
      const auto s = weak.lock();
      if (!s || s->quietSince != quiet || !s->reason) return;
      s->reason.reset();
      s->inhibitor->release();
    });
  }
}

// One look per turn of the main loop: an upload that ends and the next that starts in the same turn
// make one update, not a flicker through the state between.
void followBadge(const std::shared_ptr<Followed>& state) {
  if (std::exchange(state->badgeDue, true)) return;
  mainLoop().post([weak = std::weak_ptr<Followed>(state)] {
    const auto s = weak.lock();
    if (!s || s->life.expired()) return;
    s->badgeDue = false;
    const auto badge = launcherBadge(*s->library);
    if (badge == s->badge) return;
    s->badge = badge;
    s->launcher->update(badge);
  });
}

void follow(const std::shared_ptr<Followed>& state) {
  if (state->inhibitor) followSleep(state);
  if (state->launcher) followBadge(state);
}

}  // namespace

std::optional<std::string> sleepReason(const KeptLibrary& library) {
  // Bytes on their way, or the check of an upload that goes on to send them. A paused or waiting
  // upload's check moves nothing, and against a silent service it would last the request's 900 s.
  if (library.sending() || (library.status.active && !holdsBack(library)))
    return std::string(kUploadingReason);
  if (!library.copying().empty()) return std::string(kCopyingReason);
  return std::nullopt;
}

LauncherBadge launcherBadge(const KeptLibrary& library) {
  LauncherBadge badge;
  const auto waiting = std::count_if(library.items.begin(), library.items.end(),
                                     [](const Item& item) { return item.waiting(); });
  if (waiting == 0) return badge;
  badge.count = static_cast<std::int64_t>(waiting);
  if (library.status.active) {
    const auto running = std::find_if(library.items.begin(), library.items.end(),
                                      [&](const Item& item) { return item.vid == *library.status.active; });
    if (running != library.items.end() && running->waiting()) {
      const double share = running->size > 0 ? static_cast<double>(running->sent) / running->size : 0.0;
      // Thousandths: a dock draws no finer, and equal badges are not sent again.
      badge.progress = std::round(std::clamp(share, 0.0, 1.0) * 1000) / 1000;
    }
  }
  return badge;
}

bool waitsForNetwork(const Status& status) {
  return !status.active && (status.note == kNoConnection || status.note == kConnectionLost);
}

void followKeptWork(KeptLibrary& library, SleepInhibitor* inhibitor, LauncherEntry* launcher) {
  if (!inhibitor && !launcher) return;
  auto state = std::make_shared<Followed>();
  state->library = &library;
  state->life = library.lifetime();
  state->inhibitor = inhibitor;
  state->launcher = launcher;
  // The observer lives inside the library, so it never outlives what it reads.
  library.observe([state] { follow(state); });
  follow(state);
}

void wakeWhenNetworkReturns(KeptLibrary& library, NetworkMonitor& network) {
  network.subscribe([life = library.lifetime(), &library](bool available) {
    if (life.expired() || !available) return;
    if (waitsForNetwork(library.status)) library.woken = true;
  });
}

void followMeteredNetwork(KeptLibrary& library, NetworkMonitor& network) {
  const auto tell = [](bool metered) {
    log::info(metered ? "the network is metered: automatic uploads wait for another"
                      : "the network is not metered");
  };
  library.metered = network.metered();
  if (library.metered) tell(true);
  network.subscribeMetered([life = library.lifetime(), &library, tell](bool metered) {
    if (life.expired() || metered == library.metered) return;
    library.metered = metered;
    tell(metered);
    meteredChanged(library);
  });
}

}  // namespace lw
