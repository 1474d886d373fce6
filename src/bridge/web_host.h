#pragma once
// One web view showing the service's application, with the page shim and the bridge attached.
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/web_view.h"
#include "support/json.h"
#include "support/lifetime.h"
#include "support/one_in_flight.h"

namespace lw {

class MacHub;

class WebHost {
 public:
  // Starts loading `path` of the service at once.
  WebHost(MacHub& hub, const std::string& path);
  ~WebHost();

  void navigate(const std::string& path);
  WebView& web() { return *web_; }
  // Makes a script and calls `ready` with it later, on the main loop (with null when it could not be
  // made); never from inside the call.
  using ScriptReady = std::function<void(const std::string* script)>;
  using MakeScript = std::function<void(ScriptReady ready)>;
  // Runs the script that `make` makes, at most one of each `kind` on its way to the page (from the
  // start of its making until the page has taken it): started now when the page has taken the last
  // one, else once it has, and then only the newest asked for meanwhile (started then, so it reflects
  // everything up to then). One that cannot be made is skipped. Throws what starting it now throws.
  void evaluateLatest(const std::string& kind, MakeScript make);

  std::function<void()> onLoad;

 private:
  void openExternally(const std::string& url);

  MacHub& hub_;
  std::unique_ptr<WebView> web_;
  std::map<std::string, OneInFlight> inFlight_;
  // Scripts whose making ends after this host is gone are dropped.
  Lifetime life_;
};

// The page shim's source for the given service host. `channelCall` is the platform's script
// expression for the function that posts a message body (WebViewFactory::channelCall); `videoBase`
// becomes window.__LW_VIDEO_BASE.
std::string pageShimSource(const std::string& serviceHost, const std::string& channelCall,
                           const std::string& videoBase = "lwvideo://v/");
// Whether `text` is a path on the service host ("/sessions?x=1"): it starts with "/" and is not a
// scheme-relative address ("//host/…", or "/\host", which browsers read the same way).
bool isServicePath(const std::string& text);
// The script that delivers one event through the shim (text that is not UTF-8 arrives as U+FFFD).
std::string emitScript(const std::string& name, const Json& payload);

}  // namespace lw
