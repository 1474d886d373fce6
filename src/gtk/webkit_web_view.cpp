/*
 * Puts a WebKitGTK view behind the core's interface: it loads pages with a time limit, runs
 * scripts in them, and carries page messages to the owner and replies back. The factory first
 * prepares the web context, with its cookie storage and web-process extension, and then creates
 * views from it. A page message enters at onUserMessage, goes to the onMessage hook with its
 * origin, and is answered through a shared PendingReply that sends once. Script callbacks own what
 * they need, so they can finish after the adapter is gone. The load handlers share a timer and a
 * failure flag.
 */
#include "webkit_web_view.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "memfd_block.h"
#include "support/json.h"
#include "support/log.h"
#include "support/main_loop.h"
#include "support/platform_call.h"
#include "web_view_policy.h"
#include "webext/bridge_channel.h"

namespace lw::gtk {

namespace {

// Returns valid text unchanged and replaces each bad byte with U+FFFD: the bytes 61 FF 62 become
// "a", U+FFFD, "b". As the length is passed, an embedded NUL counts as invalid too and is
// replaced, so the result is not cut short there.
std::string validUtf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  g_autofree char* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  return fixed;
}

// The sender as the engine saw it: the frame's main-frame flag and the scheme, host and port of its URI.
MessageOrigin originOf(bool mainFrame, const char* uri) {
  MessageOrigin origin;
  // Set before parsing, so a missing or malformed URI still keeps the frame flag while host, port
  // and protocol stay at their defaults.
  origin.mainFrame = mainFrame;
  g_autoptr(GUri) parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
  if (!parsed) return origin;
  const char* host = g_uri_get_host(parsed);
  if (host && *host) origin.host = host;
  if (const int port = g_uri_get_port(parsed); port > 0) origin.port = port;
  if (const char* scheme = g_uri_get_scheme(parsed)) {
    // Schemes are case-insensitive; one lowercase form lets the receiver compare them as plain
    // strings.
    g_autofree char* lower = g_ascii_strdown(scheme, -1);
    origin.protocol = lower;
  }
  return origin;
}

// The text is copied once, into the message (twice only where it must be repaired).
WebKitUserMessage* textMessage(const char* name, const std::string& text) {
  // g_variant_new_string accepts only valid UTF-8, so the text is checked before it is handed
  // over. The message takes over the new variant's floating reference.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return webkit_user_message_new(name, g_variant_new_string(text.c_str()));
  return webkit_user_message_new(name, g_variant_new_string(validUtf8(text).c_str()));
}

// Bytes go to the web process as a descriptor it reads them from (the file, or the sealed memfd they were
// moved into): no copy here, one in the web process, no Base64 round trip. Bytes in any other memory go as
// the Base64 text the page shim also accepts.
WebKitUserMessage* bytesMessage(const PageBytes& bytes) {
  // The cast gives null for a block of any other kind. That case and a failed duplicate both leave
  // fd negative and take the Base64 path below.
  const auto* block = dynamic_cast<const MemfdBlock*>(&bytes.block());
  const int fd = block ? block->duplicate() : -1;
  if (fd < 0) {
    const auto view = bytes.view();
    g_autofree char* text = g_base64_encode(view.data(), view.size());
    // The bytes 01 02 03 travel as an object whose __bytes member is "AQID".
    return textMessage(channel::kReplyValue, pageJson(Json{{"__bytes", text}}));
  }
  int fds[] = {fd};
  g_autoptr(GUnixFDList) list = g_unix_fd_list_new_from_array(fds, 1);  // owns fd from here on
  // The "h" is an index into the descriptor list, here its only entry, followed by the offset and
  // length of the bytes. For 100 bytes at offset 4096 the parameters are (0, 4096, 100).
  return webkit_user_message_new_with_fd_list(
      channel::kReplyBytes,
      g_variant_new("(htt)", 0, static_cast<guint64>(block->offset()), static_cast<guint64>(bytes.size())),
      list);
}

// Picks the message name by the kind of reply, so the receiver can tell an error, a value, bytes
// and no value apart. An error wins over any result set beside it. Json is serialized here, while
// PageJsonText is already text and goes out as it is.
WebKitUserMessage* replyMessage(const Reply& reply) {
  if (reply.error) return textMessage(channel::kReplyError, *reply.error);
  if (const auto* value = std::get_if<Json>(&reply.result))
    return textMessage(channel::kReplyValue, pageJson(*value));
  if (const auto* text = std::get_if<PageJsonText>(&reply.result))
    return textMessage(channel::kReplyValue, text->text);
  if (const auto* bytes = std::get_if<PageBytes>(&reply.result)) return bytesMessage(*bytes);
  return webkit_user_message_new(channel::kReplyNone, nullptr);
}

// Holds the received message until its one reply is sent; safe to use after the view is gone.
struct PendingReply {
  GRef<WebKitUserMessage> message;
  // Turns every send after the first into a no-op.
  bool sent = false;

  void send(const Reply& reply) {
    if (sent) return;
    // Set before the reply is built, so a failure while building it cannot open the way to a
    // second answer.
    sent = true;
    WebKitUserMessage* answer = nullptr;
    try {
      answer = replyMessage(reply);
    } catch (...) {
      log::caught(log::Level::warning, "building a reply to the page");
      answer = nullptr;
    }
    sendAnswer(answer);
  }

  void sendAnswer(WebKitUserMessage* answer) {
    // A null answer means replyMessage threw. The page still gets an error, so its call does not
    // wait forever.
    if (!answer) answer = textMessage(channel::kReplyError, "Out of memory");
    webkit_user_message_send_reply(message.get(), answer);
  }

  static void deliver(const std::shared_ptr<PendingReply>& self, Reply reply) { self->send(reply); }
};

// What WebKit's callback holds until it answers: the view, and the call it completes (which drops the
// answer when the awaiting task is gone by then).
struct ScriptCallback {
  GRef<WebKitWebView> view;
  Completion<ScriptResult> done;

  static void onFinished(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes ownership on entry, so the view reference and the completion are released on each path
    // out, exceptions included.
    const std::unique_ptr<ScriptCallback> self(static_cast<ScriptCallback*>(data));
    try {
      g_autoptr(GError) error = nullptr;
      g_autoptr(JSCValue) value =
          webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
      // A null value means the call failed, with the reason in error. Only strings bring their
      // content back: a body returning "ok" gives Text with "ok", null or undefined gives Absent,
      // and the number 5 gives Other with no text. A script that has data to return must therefore
      // turn it into a string itself.
      if (!value) {
        self->done.fail(error ? error->message : "The script call failed");
      } else if (jsc_value_is_string(value)) {
        g_autofree char* text = jsc_value_to_string(value);
        self->done.resolve(ScriptResult{ScriptResult::Kind::Text, text ? text : ""});
      } else if (jsc_value_is_null(value) || jsc_value_is_undefined(value)) {
        self->done.resolve(ScriptResult{ScriptResult::Kind::Absent, {}});
      } else {
        self->done.resolve(ScriptResult{ScriptResult::Kind::Other, {}});
      }
    } catch (...) {
      log::caught(log::Level::warning, "taking a script call's result");
      self->done.fail("The script call failed");
    }
  }
};

std::string executableDir() {
  // The link names the running binary whatever the working directory or PATH. If it cannot be
  // read, the result is empty.
  g_autofree char* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return {};
  g_autofree char* dir = g_path_get_dirname(exe);
  return dir;
}

}  // namespace

// Returns the first candidate folder that holds the extension file, or the install folder if
// neither does, so the result is empty only when the executable's own path is unknown.
std::string defaultExtensionDir() {
  const std::string bin = executableDir();
  if (bin.empty()) return {};
  // The install layout first; the build tree puts the extension at ../lib/lapwarden beside bin/.
  std::string first;
  for (const char* relative : {LW_WEBEXT_RELATIVE_DIR, "../lib/lapwarden"}) {
    g_autofree char* dir = g_build_filename(bin.c_str(), relative, nullptr);
    g_autofree char* file = g_build_filename(dir, LW_WEBEXT_FILE, nullptr);
    // Removes the ".." by text alone: from /opt/app/bin, the second candidate becomes
    // /opt/app/lib/lapwarden.
    g_autofree char* canonical = g_canonicalize_filename(dir, nullptr);
    if (first.empty()) first = canonical;
    if (g_file_test(file, G_FILE_TEST_IS_REGULAR)) return canonical;
  }
  return first;
}

// --- WebKitViewAdapter ---

WebKitViewAdapter::WebKitViewAdapter(WebKitWebContext* context, const WebViewConfig& config) {
  auto content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // Injected at document start, so it runs ahead of the page's own scripts, and into the top frame
  // only. The manager keeps its own reference, hence the unref here.
  if (!config.userScript.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(config.userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }
  auto settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_enable_fullscreen(settings.get(), TRUE);
  if (config.swipeNavigation) swipe_ = std::make_unique<SwipeGestures>(settings.get());
  // This setting and the autoplay policy below both serve to let a page start media without a
  // click first.
  webkit_settings_set_media_playback_requires_user_gesture(settings.get(), FALSE);
  auto policies = GRef<WebKitWebsitePolicies>::adopt(
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));

  // The context, content manager and website policies can be given only at construction, so they
  // are all prepared before this call. A new widget has a floating reference, which sink turns
  // into an owned one.
  view_ = GRef<WebKitWebView>::sink(WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(),
                   "settings", settings.get(), "website-policies", policies.get(), nullptr)));

  // The handlers get a bare pointer to this adapter, which is why the destructor has to disconnect
  // them.
  g_signal_connect(view_.get(), "user-message-received", G_CALLBACK(onUserMessage), this);
  g_signal_connect(view_.get(), "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_.get(), "load-failed", G_CALLBACK(onLoadFailed), this);
  connectPagePolicy(view_.get(), this);
}

WebKitViewAdapter::~WebKitViewAdapter() {
  // The timer and the handlers hold a bare pointer to this object, so both go before the widget is
  // destroyed, as that can emit signals. Disconnecting by this also removes the connectPagePolicy
  // handlers. A running script call may keep the view object itself alive for longer.
  cancelLoadTimer();
  g_signal_handlers_disconnect_by_data(view_.get(), this);
  // The widget goes with its owner; a window still showing it lets go of it here.
  gtk_widget_destroy(widget());
}

// Gives nullopt with no page, an address that does not parse, or one without a host, such as
// about:blank.
std::optional<std::string> WebKitViewAdapter::currentHost() const {
  const char* uri = webkit_web_view_get_uri(view_.get());
  if (!uri) return std::nullopt;
  g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return std::nullopt;
  const char* host = g_uri_get_host(parsed);
  if (!host || !*host) return std::nullopt;
  return std::string(host);
}

bool WebKitViewAdapter::isLoading() const { return webkit_web_view_is_loading(view_.get()); }

void WebKitViewAdapter::evaluateScript(const std::string& script) {
  // No callback is passed, so the script's result and any error in it are dropped.
  webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebKitViewAdapter::evaluateScriptThen(const std::string& script, std::function<void()> taken) {
  // The callback owns what it calls, not this adapter, which may be gone by the time the page answers.
  auto* owned = new std::function<void()>(std::move(taken));
  webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, onScriptTaken, owned);
}

// Runs the stored function once the evaluation has ended, whether the script succeeded or threw;
// the outcome is not passed on. The unique_ptr frees the function afterwards, even if it throws.
void WebKitViewAdapter::onScriptTaken(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::function<void()>> taken(static_cast<std::function<void()>*>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  try {
    if (*taken) (*taken)();
  } catch (...) {
    log::caught(log::Level::warning, "after the page took a script");
  }
}

void WebKitViewAdapter::load(const std::string& base, const std::string& reference,
                             std::chrono::seconds timeout) {
  g_autoptr(GError) error = nullptr;
  // Encoded: percent escapes in the reference stay exactly as given.
  g_autofree char* url = g_uri_resolve_relative(base.c_str(), reference.c_str(), G_URI_FLAGS_ENCODED, &error);
  // Returns before anything is touched, so a reference that cannot be resolved leaves the current
  // load and its timer running.
  if (!url) return;
  // A timer left from an earlier load would otherwise stop the new one.
  cancelLoadTimer();
  loadFailed_ = false;
  webkit_web_view_load_uri(view_.get(), url);
  // Zero and negative timeouts become one second, which also keeps a negative count out of the
  // unsigned cast below.
  const auto seconds = timeout.count() < 1 ? 1 : timeout.count();
  loadTimer_ = g_timeout_add_seconds(static_cast<guint>(seconds), onLoadTimeout, this);
}

// The body runs as an async function, so it may use await and gives its result with return. It is
// taken by value and so lives in the coroutine's frame, which keeps the reference captured below
// valid while the call is awaited.
Task<ScriptResult> WebKitViewAdapter::callAsyncJavaScript(std::string functionBody) {
  PlatformCall<ScriptResult> call([this, &functionBody](Completion<ScriptResult> done) {
    // The view stays alive until the call has answered, even if its owner lets go of it meanwhile.
    auto* callback = new ScriptCallback{GRef<WebKitWebView>::retain(view_.get()), std::move(done)};
    webkit_web_view_call_async_javascript_function(view_.get(), functionBody.c_str(),
                                                   static_cast<gssize>(functionBody.size()), nullptr, nullptr,
                                                   nullptr, nullptr, ScriptCallback::onFinished, callback);
  });
  co_return co_await call;
}

void WebKitViewAdapter::goBack() { webkit_web_view_go_back(view_.get()); }

void WebKitViewAdapter::reload() { webkit_web_view_reload(view_.get()); }

// Zero means no timer is set, so this may be called at any time and more than once.
void WebKitViewAdapter::cancelLoadTimer() {
  if (loadTimer_) g_source_remove(loadTimer_);
  loadTimer_ = 0;
}

gboolean WebKitViewAdapter::onLoadTimeout(gpointer self) {
  auto* adapter = static_cast<WebKitViewAdapter*>(self);
  // Returning G_SOURCE_REMOVE ends this source. The id is cleared so that cancelLoadTimer does not
  // later remove a source that no longer exists.
  adapter->loadTimer_ = 0;
  webkit_web_view_stop_loading(adapter->view_.get());
  return G_SOURCE_REMOVE;
}

void WebKitViewAdapter::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* adapter = static_cast<WebKitViewAdapter*>(self);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // Resets the flag for navigations that did not come through load() as well, such as a
      // followed link or a reload.
      adapter->loadFailed_ = false;
      break;
    case WEBKIT_LOAD_COMMITTED:
      // The time limit covers only the wait until the page is committed; the rest of the content
      // may take longer.
      adapter->cancelLoadTimer();
      break;
    case WEBKIT_LOAD_FINISHED:
      // Needed here too, because a load that fails before it is committed still ends with this
      // event.
      adapter->cancelLoadTimer();
      // A failed load is not a finished navigation.
      if (!adapter->loadFailed_ && adapter->onLoadFinished) {
        try {
          adapter->onLoadFinished();
        } catch (...) {
          // The owner's hook failed; the view carries on.
          log::caught(log::Level::warning, "the page-loaded hook");
        }
      }
      break;
    default:
      break;
  }
}

gboolean WebKitViewAdapter::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) {
  // WebKit emits this signal before the finished event, so the flag is set in time to hold back
  // onLoadFinished. FALSE leaves the error page to the engine.
  static_cast<WebKitViewAdapter*>(self)->loadFailed_ = true;
  return FALSE;
}

// Takes page messages of one name and leaves others to WebKit by returning FALSE. Each message
// taken gets a reply, either from the hook or, if something here throws, from the handlers below.
gboolean WebKitViewAdapter::onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  if (g_strcmp0(webkit_user_message_get_name(message), channel::kPostMessage) != 0) return FALSE;
  auto* adapter = static_cast<WebKitViewAdapter*>(self);
  std::shared_ptr<PendingReply> pending;
  try {
    pending = std::make_shared<PendingReply>();
    pending->message = GRef<WebKitUserMessage>::retain(message);
    GVariant* params = webkit_user_message_get_parameters(message);
    // The type is checked before unpacking, since g_variant_get requires a matching format. The
    // three parts are the body, the main-frame flag and the frame's URI.
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sbs)")) || !adapter->onMessage) {
      pending->send(Reply{NoValue{}, std::string("Not allowed")});
      return TRUE;
    }
    const char* body = nullptr;
    gboolean mainFrame = FALSE;
    const char* uri = nullptr;
    // The "&s" strings point into the message's parameters and are not copied; the retained
    // message keeps them valid during the hook's call.
    g_variant_get(params, "(&sb&s)", &body, &mainFrame, &uri);
    const MessageOrigin origin = originOf(mainFrame, uri);
    // The hook may answer at once or later, as its callback shares ownership of the pending reply.
    // If it answers and then throws, the send in the catch block does nothing.
    adapter->onMessage(origin, body,
                       [pending](Reply reply) { PendingReply::deliver(pending, std::move(reply)); });
  } catch (const std::exception& e) {
    log::caught(log::Level::info, "taking a page message");
    if (pending) pending->send(Reply{NoValue{}, std::string(e.what())});
  } catch (...) {
    log::caught(log::Level::warning, "taking a page message");
    if (pending) pending->send(Reply{NoValue{}, std::string("Not allowed")});
  }
  // When no reply could even be prepared, dropping the message makes WebKit fail the call.
  return pending != nullptr;
}

// --- WebKitViewFactory ---

WebKitViewFactory::WebKitViewFactory(const WebKitOptions& options) {
  data_ = GRef<WebKitWebsiteDataManager>::adopt(
      webkit_website_data_manager_new("base-data-directory", options.dataDir.c_str(), "base-cache-directory",
                                      options.cacheDir.c_str(), nullptr));
  context_ = GRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data_.get()));

  // Cookies persist only when storage is set, and it must be set in every run.
  g_autofree char* cookies = g_build_filename(options.dataDir.c_str(), "cookies.sqlite", nullptr);
  // The folder must exist before the cookie database can be created in it. Mode 0700 keeps a newly
  // made one private to the user.
  g_mkdir_with_parents(options.dataDir.c_str(), 0700);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_.get()),
                                               cookies, WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  // Before the first web process starts, or the extension is not loaded into it.
  const std::string extensionDir = options.extensionDir ? *options.extensionDir : defaultExtensionDir();
  webkit_web_context_set_web_extensions_directory(context_.get(), extensionDir.c_str());
  GVariantBuilder init;
  g_variant_builder_init(&init, G_VARIANT_TYPE_VARDICT);
  // WebKit hands this dictionary to the extension when a web process loads it, so the console
  // choice is fixed before any page runs.
  g_variant_builder_add(&init, "{sv}", channel::kInitConsole, g_variant_new_boolean(options.forwardConsole));
  webkit_web_context_set_web_extensions_initialization_user_data(context_.get(),
                                                                 g_variant_builder_end(&init));

  if (options.certificateFile) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GTlsCertificate) certificate =
        g_tls_certificate_new_from_file(options.certificateFile->c_str(), &error);
    // A certificate that cannot be loaded is reported on stderr and construction goes on without
    // the exception for the host.
    if (certificate)
      // This certificate, for the service host only; TLS errors stay fatal everywhere else.
      webkit_web_context_allow_tls_certificate_for_host(context_.get(), certificate,
                                                        options.serviceHost.c_str());
    else
      g_printerr("lapwarden: cannot use the service certificate %s: %s\n", options.certificateFile->c_str(),
                 error->message);
  }
}

WebKitViewFactory::~WebKitViewFactory() = default;

std::string WebKitViewFactory::channelCall() const { return std::string("window.") + channel::kPostFunction; }

// Views made here use the same context, and so share cookies, caches and the extension setup.
std::unique_ptr<WebView> WebKitViewFactory::create(const WebViewConfig& config) {
  return std::make_unique<WebKitViewAdapter>(context_.get(), config);
}

}  // namespace lw::gtk
