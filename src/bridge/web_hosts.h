#pragma once
// The hub's web hosts: the main one and the panels' (the hub reaches them only as its Pages).
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "bridge/web_host.h"
#include "hub/pages.h"
#include "platform/panel_window.h"
#include "support/in_order.h"

namespace lw {

class MacHub;

class WebHosts final : public Pages {
 public:
  explicit WebHosts(MacHub& hub) : hub_(hub) {}

  // The main web host, created with the path "/" on first access.
  WebHost& main();
  bool hasMain() const { return main_ != nullptr; }
  bool emit(const std::string& name, const Json& payload) override;
  bool emitLatestText(const std::string& name, std::function<TextJob()> prepare) override;

  // The snapshots written for the pages, events and replies alike, reach them in the order their values
  // were taken. Declared before the hosts, so it outlives them.
  InOrder snapshots;

  // A panel's window and the web host it shows; the host goes first, taking its view out of the window.
  using Panel = std::pair<std::unique_ptr<PanelWindow>, std::unique_ptr<WebHost>>;
  std::map<std::string, Panel> panels;

  // Declared after the panels: the main host goes first.

 private:
  // Runs an event's script in the main page and every panel; false when there is none.
  bool evaluateEverywhere(const std::string& script);

  MacHub& hub_;
  std::unique_ptr<WebHost> main_;
};

// The hub's web hosts, given to the hub on first use.
WebHosts& webHosts(MacHub& hub);

}  // namespace lw
