#pragma once
// The one central state object. Lives on the main loop; nothing here is touched from elsewhere.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hub/pages.h"
#include "hub/settings_store.h"
#include "importer/drive_scan.h"
#include "kept/kept_library.h"
#include "platform/platform.h"
#include "support/lifetime.h"
#include "support/observable.h"
#include "support/turns.h"

namespace lw {

class MacHub final : public FileRegistrar {
 public:
  // Start-up steps that belong to later subsystems; each does nothing until it is set.
  struct StartHooks {
    std::function<void(MacHub&)> restoreKept;
    std::function<void(MacHub&)> connectKeptCallbacks;
    std::function<void(MacHub&)> startUploadLoop;
  };

  MacHub(Platform platform, SettingsStore settings, KeptPaths keptPaths = defaultKeptPaths());
  ~MacHub();
  MacHub(const MacHub&) = delete;
  MacHub& operator=(const MacHub&) = delete;

  void start();
  void showMain();
  // The first of the application's windows titled "Lapwarden" that is shown and not minimised.
  std::shared_ptr<AppWindow> shownMainWindow() const;
  void deliverPendingSoon();
  void flushPending();
  std::int64_t registerFile(const std::string& path) override;
  // Throws BridgeError "Unknown file. Plug the drive in again." for an id never handed out.
  std::string fileURL(std::int64_t id) const;
  // The last id handed out (0 before the first).
  std::int64_t nextId() const { return nextId_; }
  // True when the event went to at least one web view.
  bool emit(const std::string& name, const nlohmann::json& payload = nullptr);
  // An event whose newest payload is all a page needs (a snapshot): each page has at most one of this
  // name on its way; one asked for while it does goes once the page has taken that, with the payload
  // `prepare` makes then (see Pages::emitLatestText). The pages ready now share one payload.
  bool emitLatestText(const std::string& name, std::function<Pages::TextJob()> prepare);
  void setOpenAtLogin(bool on);
  // Writes `watch` and the setting "watch".
  void setWatch(bool on);

  // The scans waiting for the page. A scan of a card already waiting takes its place.
  void addPending(DriveScan scan);
  // Hands the waiting scans over and empties the list (its observers hear of it even when it was empty).
  std::vector<DriveScan> takePending();

  // What the views follow; changes go through the operations above.
  const Observable<std::vector<DriveScan>>& pending() const { return pending_; }
  const Observable<bool>& watch() const { return watch_; }
  const Observable<bool>& openAtLogin() const { return openAtLogin_; }

  // The app is ending: the state files' writes go on disk before it does. Afterwards no write starts
  // in the background on its own; the caller runs the loop while writesOnTheirWay(), then calls
  // writeTheRest() and runs the loop again while writesOnTheirWay() (both for a bounded time: a disk
  // that does not answer must not hold the quit).
  void holdWritesForExit();
  bool writesOnTheirWay() const;
  // Starts, in the background, the last write of each file: its newest state that came during the
  // wait, or else one whose last write failed, once more. False when nothing was left to write.
  bool writeTheRest();

  // Where events go; the bridge layer gives the hub its web hosts.
  Pages* pages() const { return pages_.get(); }
  void setPages(std::unique_ptr<Pages> pages) { pages_ = std::move(pages); }

  KeptLibrary& kept() { return kept_; }
  const KeptLibrary& kept() const { return kept_; }

  // The start-up sequence has run.
  bool started() const { return started_; }
  StartHooks& startHooks() { return startHooks_; }
  // Called with each mounted volume's root path; set by the card watch at registration.
  void setVolumeMountedHandler(std::function<void(MacHub&, const std::string& rootPath)> handler) {
    onVolumeMounted_ = std::move(handler);
  }

  // Set by the main window while it exists; showMain calls it when no main window is shown.
  void setOpenMainWindow(std::function<void()> open) { openMainWindow_ = std::move(open); }
  bool canOpenMainWindow() const { return static_cast<bool>(openMainWindow_); }

  // The card the last card notification was about: the next folder pick opens there and clears it.
  void setPendingAsk(std::string rootPath) { pendingAsk_ = std::move(rootPath); }
  std::optional<std::string> takePendingAsk() { return std::exchange(pendingAsk_, std::nullopt); }
  const std::optional<std::string>& pendingAsk() const { return pendingAsk_; }

  // Folder choosers open one at a time.
  Turns& chooserTurns() { return chooserTurns_; }

  Platform& platform() { return platform_; }
  // Expires when the hub goes: callbacks that may outlive it hold this.
  Lifetime::Token life() const { return life_.token(); }
  SettingsStore& settings() { return settings_; }

 private:
  KeptLibrary kept_;
  // Every file a scan reported since launch, by id; ids run from 1 to nextId_ and are never reused.
  std::map<std::int64_t, std::string> files_;
  std::int64_t nextId_ = 0;
  bool started_ = false;
  StartHooks startHooks_;
  std::function<void(MacHub&, const std::string& rootPath)> onVolumeMounted_;
  std::function<void()> openMainWindow_;
  std::optional<std::string> pendingAsk_;
  Turns chooserTurns_;
  Observable<std::vector<DriveScan>> pending_;
  Observable<bool> watch_;
  Observable<bool> openAtLogin_;
  Platform platform_;
  SettingsStore settings_;
  std::unique_ptr<Pages> pages_;
  // Held weakly by callbacks that may outlive the hub (mount subscription, delayed flush); goes first.
  Lifetime life_;
};

}  // namespace lw
