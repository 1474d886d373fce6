#pragma once
// One web view showing the service's application, with the page shim and the bridge attached.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/web_view.h"

namespace lw {

class MacHub;

class WebHost {
 public:
  // Starts loading `path` of the service at once.
  WebHost(MacHub& hub, const std::string& path);
  ~WebHost();

  void navigate(const std::string& path);
  WebView& web() { return *web_; }

  std::function<void()> onLoad;

 private:
  void openExternally(const std::string& url);

  MacHub& hub_;
  std::unique_ptr<WebView> web_;
};

// The page shim's source for the given service host.
std::string pageShimSource(const std::string& serviceHost);
// The script that delivers one event through the shim; nothing when the envelope cannot be serialized.
std::optional<std::string> emitScript(const std::string& name, const nlohmann::json& payload);

}  // namespace lw
