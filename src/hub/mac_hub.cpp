#include "hub/mac_hub.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "bridge/bridge_error.h"
#include "bridge/web_host.h"
#include "support/log.h"
#include "support/task.h"

namespace lw {

namespace {

// The event's script with a null payload ends in `null})`: the text takes the null's place, as the
// string that JSON.parse reads. A page reads a big snapshot that way in a fraction of the time its
// parser takes for the same object written as script, and is free sooner for the page's own calls.
std::string eventScriptText(const std::string& name, const std::string& payloadJson) {
  std::string script = emitScript(name, nullptr);
  constexpr std::string_view kTail = "null})";
  if (!std::string_view(script).ends_with(kTail)) return emitScript(name, nlohmann::json::parse(payloadJson));
  script.resize(script.size() - kTail.size());
  script.append("JSON.parse('");
  for (const char c : payloadJson) {
    if (c == '\\' || c == '\'') script.push_back('\\');
    script.push_back(c);
  }
  script.append("')})");
  return script;
}

std::unique_ptr<MacHub>& sharedHub() {
  static std::unique_ptr<MacHub> hub;
  return hub;
}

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

Task<void> flushAfterOneSecond(std::weak_ptr<int> life, MacHub* hub) {
  co_await sleepFor(std::chrono::seconds(1));
  if (!life.expired()) hub->flushPending();
}

}  // namespace

MacHub::MacHub(Platform platform, SettingsStore settings, KeptPaths keptPaths)
    : watch(readWatch(settings)),
      openAtLogin(loginItemEnabled(platform.loginItem)),
      kept(std::move(keptPaths)),
      platform_(platform),
      settings_(std::move(settings)) {}

MacHub::~MacHub() = default;

MacHub& MacHub::shared() {
  auto& hub = sharedHub();
  if (!hub) throw std::logic_error("MacHub::configure was not called");
  return *hub;
}

void MacHub::configure(Platform platform, SettingsStore settings) {
  sharedHub() = std::make_unique<MacHub>(platform, std::move(settings));
}

void MacHub::start() {
  if (started) return;
  started = true;
  if (startHooks.restoreKept) startHooks.restoreKept(*this);
  if (startHooks.connectKeptCallbacks) startHooks.connectKeptCallbacks(*this);
  if (startHooks.startUploadLoop) startHooks.startUploadLoop(*this);
  if (platform_.volumes) {
    platform_.volumes->subscribe([life = std::weak_ptr<int>(life_), this](const std::string& rootPath) {
      // The card watch runs in its own main-loop turn, never inside the monitor's callback.
      mainLoop().post([life, this, rootPath] {
        if (life.expired() || !onVolumeMounted) return;
        try {
          onVolumeMounted(*this, rootPath);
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
  if (openMainWindow) openMainWindow();
  deliverPendingSoon();
}

void MacHub::deliverPendingSoon() {
  if (pending.get().empty()) return;
  spawn(flushAfterOneSecond(life_, this));
}

void MacHub::flushPending() {
  // A scan leaves `pending` only once its event has gone out; the rest wait for the next delivery.
  std::size_t sent = 0;
  try {
    for (const auto& scan : pending.get()) {
      if (!emit("drive-found", scanPayload(scan))) break;
      ++sent;
    }
  } catch (...) {
    // Out of memory while building an event: what was sent is removed below, the rest stays.
    log::caught(log::Level::warning, "delivering the waiting scans");
  }
  if (sent == 0) return;
  pending.update([sent](std::vector<DriveScan>& scans) {
    scans.erase(scans.begin(), scans.begin() + static_cast<std::ptrdiff_t>(sent));
  });
}

std::int64_t MacHub::registerFile(const std::string& path) {
  ++nextId;
  files[nextId] = path;
  return nextId;
}

std::string MacHub::fileURL(std::int64_t id) const {
  const auto it = files.find(id);
  if (it == files.end()) throw BridgeError("Unknown file. Plug the drive in again.");
  return it->second;
}

bool MacHub::emit(const std::string& name, const nlohmann::json& payload) {
  return evaluateEverywhere(emitScript(name, payload));
}

bool MacHub::emitText(const std::string& name, const std::string& payloadJson) {
  return evaluateEverywhere(eventScriptText(name, payloadJson));
}

bool MacHub::emitLatestText(const std::string& name, std::function<std::string()> payloadJson) {
  WebHost* mainHost = main_ ? main_.get() : (platform_.webViews ? &main() : nullptr);
  // The pages ready now share one script, made once; a page that takes it later makes its own then.
  struct Now {
    bool open = true;
    std::optional<std::string> script;
  };
  const auto now = std::make_shared<Now>();
  auto script = [now, name, payloadJson = std::move(payloadJson)]() -> std::string {
    if (!now->open) return eventScriptText(name, payloadJson());
    if (!now->script) now->script = eventScriptText(name, payloadJson());
    return *now->script;
  };
  bool reached = false;
  const auto close = [&now] {
    now->open = false;
    now->script.reset();
  };
  try {
    if (mainHost) {
      mainHost->evaluateLatest(name, script);
      reached = true;
    }
    for (auto& [panelName, panel] : panels) {
      if (!panel.second) continue;
      panel.second->evaluateLatest(name, script);
      reached = true;
    }
  } catch (...) {
    close();
    throw;
  }
  close();
  return reached;
}

bool MacHub::evaluateEverywhere(const std::string& script) {
  // With no web views at all there is no page to reach.
  WebHost* mainHost = main_ ? main_.get() : (platform_.webViews ? &main() : nullptr);
  bool sent = false;
  if (mainHost) {
    mainHost->web().evaluateScript(script);
    sent = true;
  }
  for (auto& [panelName, panel] : panels) {
    if (!panel.second) continue;
    panel.second->web().evaluateScript(script);
    sent = true;
  }
  return sent;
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
  openAtLogin.set(loginItemEnabled(platform_.loginItem));
}

void MacHub::holdWritesForExit() {
  kept.saveWaitingProgress();
  kept.stateWriter().hold();
  settings_.writer().hold();
}

bool MacHub::writesOnTheirWay() const { return kept.saving() || settings_.writer().writing(); }

bool MacHub::writeTheRest() {
  const bool keptStarted = kept.stateWriter().flush();
  const bool settings = settings_.writer().flush();
  return keptStarted || settings;
}

WebHost& MacHub::main() {
  if (!main_) {
    if (!platform_.webViews) throw std::logic_error("no web views on this platform");
    main_ = std::make_unique<WebHost>(*this, "/");
  }
  return *main_;
}

}  // namespace lw
