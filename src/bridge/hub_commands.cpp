/*
 * Answers the page's commands about the app itself: its state, pending scans, the main window,
 * start at login, updates and the stored login token. Each handler reads its arguments leniently,
 * calls the hub or the token functions, and returns JSON or NoValue. The two login commands reach
 * the credential store through one helper, which supplies an empty store where the platform has
 * none, so they need no null check.
 */
#include "bridge/command_table.h"
#include "hub/login_token_store.h"
#include "hub/mac_hub.h"
#include "support/bridge_error.h"
#include "support/service_address.h"

namespace lw {

namespace {

// Stands in where the platform offers no credential store: nothing is stored, nothing is found.
class NoCredentialStore final : public CredentialStore {
 public:
  Task<bool> store(std::string) override { co_return false; }
  Task<bool> clear() override { co_return false; }
  Task<StoredSecret> lookup() override { co_return StoredSecret{}; }
};

CredentialStore& credentialsOf(MacHub& hub) {
  // One stateless instance serves the whole process, so the returned reference stays valid while a
  // handler is suspended.
  static NoCredentialStore none;
  return hub.platform().credentials ? *hub.platform().credentials : none;
}

Task<CommandResult> desktopInfo(Json, MacHub& hub) {
  std::optional<std::string> device;
  if (hub.platform().hostInfo) device = hub.platform().hostInfo->deviceName();
  // An empty name counts as none, so the reply falls back to "Mac" rather than showing a blank.
  if (device && device->empty()) device.reset();
  co_return Json{{"version", LW_VERSION},
                 {"watch", hub.watch().get()},
                 {"autostart", hub.openAtLogin().get()},
                 {"update", nullptr},
                 {"kept", true},
                 {"platform", "mac"},
                 {"device", device.value_or("Mac")}};
}

Task<CommandResult> takePending(Json, MacHub& hub) {
  Json scans = Json::array();
  for (const auto& scan : hub.takePending()) scans.push_back(scanPayload(scan));
  co_return scans;
}

Task<CommandResult> showMain(Json, MacHub& hub) {
  hub.showMain();
  co_return NoValue{};
}

Task<CommandResult> setAutostart(Json args, MacHub& hub) {
  // A missing or unreadable "on" turns the setting off.
  hub.setOpenAtLogin(boolArg(args, "on").value_or(false));
  co_return NoValue{};
}

Task<CommandResult> checkUpdate(Json, MacHub&) { co_return Json(false); }

Task<CommandResult> installUpdate(Json, MacHub&) {
  throw BridgeError("Download the new version from " + serviceAddress().host + "/download/mac.");
  // Not reached, but it makes this function a coroutine: the throw above then happens inside the
  // task, as in the other handlers, and not as a plain call.
  co_return NoValue{};
}

Task<CommandResult> saveLogin(Json args, MacHub& hub) {
  // A token that is missing or no string is passed on as absent, not as an empty string.
  auto save = saveLoginToken(stringArg(args, "token"), credentialsOf(hub));
  co_await save;
  co_return NoValue{};
}

Task<CommandResult> loadLogin(Json, MacHub& hub) {
  auto load = loadLoginToken(credentialsOf(hub));
  const auto token = co_await load;
  // The page gets null when no token was loaded.
  co_return token ? Json(*token) : Json(nullptr);
}

}  // namespace

void registerHubCommands(CommandTable& table) {
  table.add("desktop_info", desktopInfo);
  table.add("take_pending", takePending);
  table.add("show_main", showMain);
  table.add("set_autostart", setAutostart);
  table.add("check_update", checkUpdate);
  table.add("install_update", installUpdate);
  table.add("save_login", saveLogin);
  table.add("load_login", loadLogin);
}

}  // namespace lw
