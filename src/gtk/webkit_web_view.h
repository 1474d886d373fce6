#pragma once
// The WebKitGTK web view behind the core's WebView, and the one web context all views share.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gobject_ref.h"
#include "platform/web_view.h"
#include "swipe_gestures.h"

namespace lw::gtk {

struct WebKitOptions {
  std::string serviceHost;
  // A PEM certificate trusted for serviceHost only (development and test services).
  std::optional<std::string> certificateFile;
  // Where the web-process extension lives; by default found relative to the running executable.
  std::optional<std::string> extensionDir;
  std::string dataDir;          // persistent website data (cookies, storage)
  std::string cacheDir;         // website caches
  bool forwardConsole = false;  // page console messages to stderr
};

// The extension folder of the install layout (or the build tree, which mirrors it), next to the executable.
std::string defaultExtensionDir();

class WebKitViewAdapter final : public WebView {
 public:
  WebKitViewAdapter(WebKitWebContext* context, const WebViewConfig& config);
  ~WebKitViewAdapter() override;
  WebKitViewAdapter(const WebKitViewAdapter&) = delete;
  WebKitViewAdapter& operator=(const WebKitViewAdapter&) = delete;

  std::optional<std::string> currentHost() const override;
  bool isLoading() const override;
  void evaluateScript(const std::string& script) override;
  void evaluateScriptThen(const std::string& script, std::function<void()> taken) override;
  // WebKitGTK has no per-request timeout: a load not committed within `timeout` is stopped.
  void load(const std::string& base, const std::string& reference, std::chrono::seconds timeout) override;
  Task<ScriptResult> callAsyncJavaScript(std::string functionBody) override;
  void goBack() override;
  void reload() override;

  GtkWidget* widget() const { return GTK_WIDGET(view_.get()); }
  WebKitWebView* view() const { return view_.get(); }

 private:
  static gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
  static gboolean onLoadTimeout(gpointer self);
  static void onScriptTaken(GObject* source, GAsyncResult* result, gpointer data);
  void cancelLoadTimer();

  GRef<WebKitWebView> view_;
  std::unique_ptr<SwipeGestures> swipe_;
  guint loadTimer_ = 0;
  bool loadFailed_ = false;
};

class WebKitViewFactory final : public WebViewFactory {
 public:
  explicit WebKitViewFactory(const WebKitOptions& options);
  ~WebKitViewFactory() override;
  std::unique_ptr<WebView> create(const WebViewConfig& config) override;
  std::string channelCall() const override;
  WebKitWebContext* context() const { return context_.get(); }

 private:
  GRef<WebKitWebsiteDataManager> data_;
  GRef<WebKitWebContext> context_;
};

}  // namespace lw::gtk
