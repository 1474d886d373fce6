#pragma once
// One embedded web view, as the core sees it. The adapter owns the toolkit widget.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/bridge_message.h"
#include "platform/navigation_action.h"
#include "support/task.h"

namespace lw {

// What an asynchronous script call gave back: nothing (undefined or null), a text, or another value.
struct ScriptResult {
  enum class Kind { Absent, Text, Other };
  Kind kind = Kind::Absent;
  std::string text;  // the text, for Kind::Text
};

class WebView {
 public:
  virtual ~WebView() = default;

  // Host of the current URL; absent when there is no URL or it has no host.
  virtual std::optional<std::string> currentHost() const = 0;
  virtual bool isLoading() const = 0;
  // Evaluates script in the page world without waiting; results and errors are dropped.
  virtual void evaluateScript(const std::string& script) = 0;
  // The same, and `taken` is called once the page has run the script (or failed to: its result and errors
  // are dropped too), later and on the main loop, never from inside this call. When the view goes first
  // it may never be called.
  virtual void evaluateScriptThen(const std::string& script, std::function<void()> taken) = 0;
  // Resolves `reference` against `base` and loads it; a reference that does not parse loads nothing.
  virtual void load(const std::string& base, const std::string& reference, std::chrono::seconds timeout) = 0;
  // Runs `functionBody` (taken by value: the call is a lazy coroutine) as an async function in the page world
  // of the main frame, with no arguments. Throws std::runtime_error when the call fails (an exception in the
  // page, no page, navigated away).
  virtual Task<ScriptResult> callAsyncJavaScript(std::string functionBody) = 0;
  virtual void goBack() = 0;
  virtual void reload() = 0;

  // Set by the owner. `reply` must be called exactly once, on the main loop.
  std::function<void(const MessageOrigin&, const std::string& body, std::function<void(Reply)> reply)>
      onMessage;
  std::function<void()> onLoadFinished;
  // Asked before each navigation of the view or its frames; true lets it go on. Unset: everything goes on.
  std::function<bool(const NavigationAction&)> onNavigation;
  // The page asked for a new window, which the view never opens; `url` is absent when the request has none.
  std::function<void(const std::optional<std::string>& url)> onNewWindow;
};

struct WebViewConfig {
  std::string userScript;        // the page shim, injected at document start in the top frame only
  bool swipeNavigation = false;  // back and forward swipe gestures
};

class WebViewFactory {
 public:
  virtual ~WebViewFactory() = default;
  virtual std::unique_ptr<WebView> create(const WebViewConfig& config) = 0;
  // The script expression, valid in the top frame at document start, for the function that page
  // script calls with a message body; it returns a promise of the reply.
  virtual std::string channelCall() const = 0;
};

}  // namespace lw
