#include "bridge/web_host.h"

#include "bridge/command_table.h"
#include "bridge/transport.h"
#include "hub/mac_hub.h"
#include "support/service_address.h"

namespace lw {

namespace {

Task<void> answer(MacHub& hub, MessageOrigin origin, std::string body, std::function<void(Reply)> reply) {
  Reply result;
  try {
    result = co_await handleMessage(hub, commandTable(), std::move(origin), std::move(body));
  } catch (const std::exception& e) {
    result = Reply{NoValue{}, std::string(e.what())};
  }
  reply(std::move(result));
}

}  // namespace

WebHost::WebHost(MacHub& hub, const std::string& path)
    : hub_(hub), web_(hub.platform().webViews->create(WebViewConfig{pageShimSource(serviceAddress().host)})) {
  web_->onMessage = [this](const MessageOrigin& origin, const std::string& body, std::function<void(Reply)> reply) {
    spawn(answer(hub_, origin, body, std::move(reply)));
  };
  web_->onLoadFinished = [this] {
    if (onLoad) onLoad();
  };
  navigate(path);
}

WebHost::~WebHost() = default;

void WebHost::navigate(const std::string& path) {
  const auto& service = serviceAddress();
  const auto current = web_->currentHost();
  if (current == std::optional<std::string>(service.host) && !web_->isLoading()) {
    // The page is the service's application already: change its route without a reload.
    std::string json;
    try {
      json = nlohmann::json::array({path}).dump();
    } catch (const nlohmann::json::exception&) {
      json.clear();
    }
    if (!json.empty()) {
      web_->evaluateScript("history.pushState({}, '', " + json + "[0]); dispatchEvent(new PopStateEvent('popstate'))");
      return;
    }
  }
  web_->load(service.baseURL(), path, std::chrono::seconds(60));
}

// PLACEHOLDER shim until the web host lands.
std::string pageShimSource(const std::string&) { return ""; }

std::optional<std::string> emitScript(const std::string& name, const nlohmann::json& payload) {
  std::string envelope;
  try {
    envelope = nlohmann::json{{"n", name}, {"p", payload}}.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return "(o => window.__LW_EMIT && window.__LW_EMIT(o.n, o.p))(" + envelope + ")";
}

}  // namespace lw
