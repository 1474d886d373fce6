#include "bridge/web_hosts.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "hub/mac_hub.h"

namespace lw {

namespace {

// The event's script with a null payload ends in `null})`: the text takes the null's place, as the
// string that JSON.parse reads. A page reads a big snapshot that way in a fraction of the time its
// parser takes for the same object written as script, and is free sooner for the page's own calls.
std::string eventScriptText(const std::string& name, const std::string& payloadJson) {
  std::string script = emitScript(name, nullptr);
  constexpr std::string_view kTail = "null})";
  if (!std::string_view(script).ends_with(kTail)) return emitScript(name, Json::parse(payloadJson));
  script.resize(script.size() - kTail.size());
  script.append("JSON.parse('");
  for (const char c : payloadJson) {
    if (c == '\\' || c == '\'') script.push_back('\\');
    script.push_back(c);
  }
  script.append("')})");
  return script;
}

}  // namespace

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
  return evaluateEverywhere(eventScriptText(name, payloadJson));
}

bool WebHosts::emitLatestText(const std::string& name, std::function<std::string()> payloadJson) {
  WebHost* mainHost = main_ ? main_.get() : (hub_.platform().webViews ? &main() : nullptr);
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
