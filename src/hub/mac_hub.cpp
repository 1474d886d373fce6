/*
 * Holds the application's central state on the main loop and passes events between the platform,
 * the settings, the kept library and the pages. Start-up runs the installed hooks and then listens
 * for mounted volumes. Scans that cannot be shown at once wait in a list, which is sent to the
 * pages shortly after the main window is brought up. Work that is delayed or posted holds a
 * lifetime token and checks it before touching the hub. At exit, writes are first held and then
 * flushed.
 */
#include "hub/mac_hub.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "support/bridge_error.h"
#include "support/log.h"
#include "support/task.h"

namespace lw {

namespace {

// Watching is on unless the setting holds a boolean false; a missing or mistyped value counts as
// on.
bool readWatch(const SettingsStore& settings) {
  const auto value = settings.get("watch");
  return value && value->is_boolean() ? value->get<bool>() : true;
}

bool loginItemEnabled(LoginItem* item) {
  if (!item) return false;
  try {
    return item->enabled();
  } catch (...) {
    log::caught(log::Level::info, "reading whether the app opens at login");
    return false;
  }
}

// The token is checked after the sleep because the hub may be destroyed during that second,
// leaving the pointer dangling.
Task<void> flushAfterOneSecond(Lifetime::Token life, MacHub* hub) {
  co_await sleepFor(std::chrono::seconds(1));
  if (!life.expired()) hub->flushPending();
}

}  // namespace

// Members are initialised in the order the class declares them, so `watch_` and `openAtLogin_`
// read the parameters before `settings` is moved into `settings_`. Declaring `settings_` above
// `watch_` would make readWatch see a moved-from store.
MacHub::MacHub(Platform platform, SettingsStore settings, KeptPaths keptPaths)
    : kept_(std::move(keptPaths)),
      watch_(readWatch(settings)),
      openAtLogin_(loginItemEnabled(platform.loginItem)),
      platform_(platform),
      settings_(std::move(settings)) {}

MacHub::~MacHub() = default;

void MacHub::start() {
  if (started_) return;
  // Set before the hooks run, so a second call, even from inside a hook, does nothing.
  started_ = true;
  // The order matters: the kept library is restored before its callbacks are connected, so loading
  // raises no page events, and the upload loop starts last, on restored state.
  if (startHooks_.restoreKept) startHooks_.restoreKept(*this);
  if (startHooks_.connectKeptCallbacks) startHooks_.connectKeptCallbacks(*this);
  if (startHooks_.startUploadLoop) startHooks_.startUploadLoop(*this);
  if (platform_.volumes) {
    platform_.volumes->subscribe([life = life_.token(), this](const std::string& rootPath) {
      // The card watch runs in its own main-loop turn, never inside the monitor's callback.
      mainLoop().post([life, this, rootPath] {
        // Tested when the posted turn runs, not when it is queued, since the hub can go in
        // between.
        if (life.expired() || !onVolumeMounted_) return;
        try {
          onVolumeMounted_(*this, rootPath);
        } catch (...) {
          // A scan that fails leaves nothing to report; the next mount tries again.
          log::caught(log::Level::warning, "reading a mounted card");
        }
      });
    });
  }
}

std::shared_ptr<AppWindow> MacHub::shownMainWindow() const {
  if (!platform_.shell) return nullptr;
  for (auto& window : platform_.shell->windows()) {
    if (window && window->title() == "Lapwarden" && window->isVisible()) return window;
  }
  return nullptr;
}

void MacHub::showMain() {
  if (platform_.shell) {
    platform_.shell->activate();
    if (const auto window = shownMainWindow()) {
      window->makeKeyAndOrderFront();
      deliverPendingSoon();
      return;
    }
  }
  // Reached when there is no shell or no main window is shown; without an opener set, only the
  // delivery below is scheduled.
  if (openMainWindow_) openMainWindow_();
  deliverPendingSoon();
}

// Calls close together may each start a timer; that is harmless, as a later flush finds only what
// an earlier one left.
void MacHub::deliverPendingSoon() {
  if (pending_.get().empty()) return;
  spawn(flushAfterOneSecond(life_.token(), this));
}

void MacHub::flushPending() {
  // A scan leaves `pending` only once its event has gone out; the rest wait for the next delivery.
  std::size_t sent = 0;
  try {
    for (const auto& scan : pending_.get()) {
      // Stops at the first scan no page took, so the sent ones form a prefix of the list. With
      // three waiting and the second refused, `sent` is 1: the first is erased and two stay, in
      // order.
      if (!emit("drive-found", scanPayload(scan))) break;
      ++sent;
    }
  } catch (...) {
    // Out of memory while building an event: what was sent is removed below, the rest stays.
    log::caught(log::Level::warning, "delivering the waiting scans");
  }
  // Leaves the list alone when nothing went out, so its observers are not told of a change that
  // did not happen.
  if (sent == 0) return;
  pending_.update([sent](std::vector<DriveScan>& scans) {
    scans.erase(scans.begin(), scans.begin() + static_cast<std::ptrdiff_t>(sent));
  });
}

// Registering the same path twice gives two ids, both valid. Incrementing first makes the first id
// 1.
std::int64_t MacHub::registerFile(const std::string& path) {
  ++nextId_;
  files_[nextId_] = path;
  return nextId_;
}

std::string MacHub::fileURL(std::int64_t id) const {
  const auto it = files_.find(id);
  if (it == files_.end()) throw BridgeError("Unknown file. Plug the drive in again.");
  return it->second;
}

// False also when no pages are set yet, which keeps waiting scans in the list during a flush.
bool MacHub::emit(const std::string& name, const nlohmann::json& payload) {
  return pages_ && pages_->emit(name, payload);
}

bool MacHub::emitLatestText(const std::string& name, std::function<Pages::TextJob()> prepare) {
  return pages_ && pages_->emitLatestText(name, std::move(prepare));
}

void MacHub::setOpenAtLogin(bool on) {
  if (platform_.loginItem) {
    try {
      platform_.loginItem->setRegistered(on);
    } catch (...) {
      // The switch shows what the system reports below; a refusal has nothing else to say.
      log::caught(log::Level::info, "switching open at login");
    }
  }
  // Read back from the login item instead of copied from `on`, so observers get the actual state
  // even after a failed switch; without a login item it is false.
  openAtLogin_.set(loginItemEnabled(platform_.loginItem));
}

void MacHub::setWatch(bool on) {
  watch_.set(on);
  settings_.set("watch", on);
}

void MacHub::addPending(DriveScan scan) {
  pending_.update([&](std::vector<DriveScan>& pending) {
    // The older scan with the same root goes first, while `scan.root` is still intact; the push
    // below moves from `scan`. The replacement joins the end of the list, not the old position.
    std::erase_if(pending, [&](const DriveScan& waiting) { return waiting.root == scan.root; });
    pending.push_back(std::move(scan));
  });
}

std::vector<DriveScan> MacHub::takePending() {
  std::vector<DriveScan> taken;
  pending_.update([&](std::vector<DriveScan>& scans) { taken.swap(scans); });
  return taken;
}

void MacHub::holdWritesForExit() {
  // Waiting progress is saved before the hold, since afterwards no background write starts on its
  // own.
  kept_.saveWaitingProgress();
  kept_.stateWriter().hold();
  settings_.writer().hold();
}

bool MacHub::writesOnTheirWay() const { return kept_.saving() || settings_.writer().writing(); }

bool MacHub::writeTheRest() {
  // Both flushes run before the results are combined; joined directly with ||, a started kept
  // write would skip the settings flush.
  const bool keptStarted = kept_.stateWriter().flush();
  const bool settings = settings_.writer().flush();
  return keptStarted || settings;
}

}  // namespace lw
