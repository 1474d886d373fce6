#include "bridge/web_hosts.h"

#include <stdexcept>
#include <string_view>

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
  return evaluateEverywhere(emitScript(name, payload));
}

bool WebHosts::emitText(const std::string& name, const std::string& payloadJson) {
  // The event's script with a null payload ends in `null})`: the text takes the null's place.
  std::string script = emitScript(name, nullptr);
  constexpr std::string_view kTail = "null})";
  if (!std::string_view(script).ends_with(kTail)) return emit(name, Json::parse(payloadJson));
  script.resize(script.size() - kTail.size());
  script.append(payloadJson).append("})");
  return evaluateEverywhere(script);
}

bool WebHosts::evaluateEverywhere(const std::string& script) {
  // With no web views at all there is no page to reach.
  WebHost* mainHost = main_ ? main_.get() : (hub_.platform().webViews ? &main() : nullptr);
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
