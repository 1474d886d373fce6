#include "bridge/web_hosts.h"

#include <stdexcept>

#include "hub/mac_hub.h"

namespace lw {

WebHost& WebHosts::main() {
  if (!main_) {
    if (!hub_.platform().webViews) throw std::logic_error("no web views on this platform");
    main_ = std::make_unique<WebHost>(hub_, "/");
  }
  return *main_;
}

bool WebHosts::emit(const std::string& name, const Json& payload) {
  // With no web views at all there is no page to reach.
  WebHost* mainHost = main_ ? main_.get() : (hub_.platform().webViews ? &main() : nullptr);
  const std::string script = emitScript(name, payload);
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

WebHosts& webHosts(MacHub& hub) {
  if (auto* hosts = dynamic_cast<WebHosts*>(hub.pages())) return *hosts;
  auto hosts = std::make_unique<WebHosts>(hub);
  auto& installed = *hosts;
  hub.setPages(std::move(hosts));
  return installed;
}

}  // namespace lw
