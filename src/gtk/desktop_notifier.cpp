#include "gtk/desktop_notifier.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "support/log.h"
#include "support/main_loop.h"
#include "window_activation.h"

namespace lw::gtk {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

}  // namespace

// Shared with calls and subscriptions still in flight, which hold it weakly.
struct DesktopNotifier::State {
  GApplication* app = nullptr;
  std::function<void()> onClick;
  GDBusConnection* connection = nullptr;
  guint actionSubscription = 0;
  guint closedSubscription = 0;
  guint tokenSubscription = 0;
  // Notifications the server still shows, as (the server's unique bus name, its id): a click
  // counts only when it comes from the server that showed that notification.
  std::set<std::pair<std::string, guint32>> shown;
  // The activation token the server sent for a click, just before its action.
  std::map<std::pair<std::string, guint32>, std::string> tokens;
  // Per replace key: the notification shown last under it, whether one is on its way to the server,
  // and the newest one posted meanwhile, which follows it.
  struct Waiting {
    std::string summary;
    std::string body;
    Notifier::Taken taken;
  };
  struct Replaceable {
    std::optional<std::pair<std::string, guint32>> shown;
    bool sending = false;
    std::optional<Waiting> next;
  };
  std::map<std::string, Replaceable> replaceable;
};

namespace {

using WeakState = std::weak_ptr<DesktopNotifier::State>;

struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};
using GChars = std::unique_ptr<gchar, GFree>;

void freeWeakState(gpointer data) { delete static_cast<WeakState*>(data); }

void onActionInvoked(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, gpointer data) {
  try {
    auto state = static_cast<WeakState*>(data)->lock();
    if (!state || !sender || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    std::string token;
    if (auto found = state->tokens.find({sender, id}); found != state->tokens.end()) {
      token = std::move(found->second);
      state->tokens.erase(found);
    }
    if (g_strcmp0(action, "default") != 0 || !state->shown.count({sender, id})) return;
    mainLoop().post([onClick = state->onClick, token = std::move(token)] {
      try {
        // The window the click opens may take the focus with the server's token.
        PendingActivation activation(token);
        if (onClick) onClick();
      } catch (...) {
        // A click has no one to report to.
        log::caught(log::Level::warning, "opening the app from a notification");
      }
    });
  } catch (...) {
    // Nothing may escape into GLib.
    log::caught(log::Level::warning, "taking a notification's action");
  }
}

void onActivationToken(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
  try {
    auto state = static_cast<WeakState*>(data)->lock();
    if (!state || !sender || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* token = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &token);
    if (state->shown.count({sender, id})) state->tokens[{sender, id}] = token;
  } catch (...) {
    log::caught(log::Level::warning, "taking a notification's activation token");
  }
}

void onNotificationClosed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
  try {
    auto state = static_cast<WeakState*>(data)->lock();
    if (!state || !sender || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    state->shown.erase({sender, id});
    state->tokens.erase({sender, id});
    // A notification that is gone is replaced by nothing: the next one under its key stands anew.
    for (auto& [key, replaceable] : state->replaceable)
      if (replaceable.shown == std::pair<std::string, guint32>(sender, id)) replaceable.shown.reset();
  } catch (...) {
    log::caught(log::Level::warning, "taking a notification's close");
  }
}

// Tells whoever posted whether a server took the notification; a notifier gone meanwhile tells no one.
void tellTaken(const WeakState& state, const Notifier::Taken& taken, bool yes) {
  if (!taken || !state.lock()) return;
  try {
    taken(yes);
  } catch (...) {
    log::caught(log::Level::warning, "hearing whether a notification was taken");
  }
}

// The same, from a fresh main-loop turn: for a notification that never goes out.
void tellLater(const std::shared_ptr<DesktopNotifier::State>& state, Notifier::Taken taken) {
  if (!taken) return;
  mainLoop().post([weak = WeakState(state), taken = std::move(taken)] { tellTaken(weak, taken, false); });
}

// A notification waiting for the server's capabilities.
struct PendingNotify {
  WeakState state;
  std::string summary;     // valid UTF-8
  std::string body;        // valid UTF-8, plain text
  std::string replaceKey;  // empty: replaces nothing
  Notifier::Taken taken;
};

void send(std::unique_ptr<PendingNotify> pending);

// The Notify under `key` has its answer (the server and its number, or none): the next one may go.
void settleReplaceable(const std::shared_ptr<DesktopNotifier::State>& state, const std::string& key,
                       std::optional<std::pair<std::string, guint32>> shown) {
  if (key.empty()) return;
  auto& replaceable = state->replaceable[key];
  replaceable.shown = std::move(shown);
  replaceable.sending = false;
  if (!replaceable.next) return;
  DesktopNotifier::State::Waiting next = std::move(*replaceable.next);
  replaceable.next.reset();
  replaceable.sending = true;
  send(std::make_unique<PendingNotify>(
      PendingNotify{state, std::move(next.summary), std::move(next.body), key, std::move(next.taken)}));
}

struct NotifySent {
  WeakState state;
  std::string replaceKey;
  Notifier::Taken taken;
};

void onNotifyReply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<NotifySent> sent(static_cast<NotifySent*>(data));
  GDBusMessage* reply =
      g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, nullptr);
  bool taken = false;
  try {
    auto state = sent->state.lock();
    if (!state) {
      if (reply) g_object_unref(reply);
      return;
    }
    std::optional<std::pair<std::string, guint32>> shown;
    GVariant* body = reply ? g_dbus_message_get_body(reply) : nullptr;
    const gchar* sender = reply ? g_dbus_message_get_sender(reply) : nullptr;
    if (sender && g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN && body &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
      guint32 id = 0;
      g_variant_get(body, "(u)", &id);
      state->shown.insert({sender, id});
      shown.emplace(sender, id);
    }
    taken = shown.has_value();
    settleReplaceable(state, sent->replaceKey, std::move(shown));
  } catch (...) {
    log::caught(log::Level::warning, "taking a notification's id");
  }
  if (reply) g_object_unref(reply);
  tellTaken(sent->state, sent->taken, taken);
}

// Body text as markup shows it: names of cards and files may hold "&", "<" and ">".
std::string markupEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Whether a GetCapabilities reply lists "body-markup".
bool advertisesBodyMarkup(GDBusMessage* reply) {
  if (!reply || g_dbus_message_get_message_type(reply) != G_DBUS_MESSAGE_TYPE_METHOD_RETURN) return false;
  GVariant* body = g_dbus_message_get_body(reply);
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(as)"))) return false;
  GVariantIter* capabilities = nullptr;
  g_variant_get(body, "(as)", &capabilities);
  bool markup = false;
  const gchar* capability = nullptr;
  while (g_variant_iter_loop(capabilities, "&s", &capability))
    if (g_strcmp0(capability, "body-markup") == 0) markup = true;
  g_variant_iter_free(capabilities);
  return markup;
}

void onCapabilities(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingNotify> pending(static_cast<PendingNotify*>(data));
  auto* connection = G_DBUS_CONNECTION(source);
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_finish(connection, result, nullptr);
  try {
    const bool markup = advertisesBodyMarkup(reply);
    // The notification goes to the server that answered, so the body is escaped for the one that reads it;
    // without an answer, to whoever holds the name, as plain text.
    const gchar* answered =
        reply && g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN
            ? g_dbus_message_get_sender(reply)
            : nullptr;
    const auto state = pending->state.lock();
    if (!state) {
      if (reply) g_object_unref(reply);
      return;  // the notifier is gone
    }
    // Only the server that numbered the last one knows that number.
    guint32 replaces = 0;
    if (!pending->replaceKey.empty() && answered) {
      const auto& shown = state->replaceable[pending->replaceKey].shown;
      if (shown && shown->first == answered) replaces = shown->second;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open Lapwarden");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(LW_APP_ID));
    const std::string body = markup ? markupEscaped(pending->body) : pending->body;
    GDBusMessage* message =
        g_dbus_message_new_method_call(answered ? answered : kBusName, kPath, kInterface, "Notify");
    g_dbus_message_set_body(
        message, g_variant_new("(susssasa{sv}i)", "Lapwarden", replaces, LW_APP_ID, pending->summary.c_str(),
                               body.c_str(), &actions, &hints, -1));
    g_dbus_connection_send_message_with_reply(
        connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr, onNotifyReply,
        new NotifySent{pending->state, pending->replaceKey, std::move(pending->taken)});
    g_object_unref(message);
  } catch (...) {
    // A notification that cannot be sent is lost, as one the server refuses; the next under its key goes.
    log::caught(log::Level::info, "sending a notification");
    tellTaken(pending->state, pending->taken, false);
    try {
      if (auto state = pending->state.lock()) settleReplaceable(state, pending->replaceKey, std::nullopt);
    } catch (...) {
      log::caught(log::Level::info, "sending the next notification");
    }
  }
  if (reply) g_object_unref(reply);
}

// Whether the body is read as markup is the server's to say, so it is asked before every notification:
// the server may have been replaced since the last one.
void send(std::unique_ptr<PendingNotify> pending) {
  auto state = pending->state.lock();
  GDBusConnection* connection = state ? state->connection : nullptr;
  if (!connection) return;
  GDBusMessage* message = g_dbus_message_new_method_call(kBusName, kPath, kInterface, "GetCapabilities");
  g_dbus_connection_send_message_with_reply(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr,
                                            nullptr, onCapabilities, pending.release());
  g_object_unref(message);
}

// The app's own session-bus connection, subscribed to the server's signals on first use.
GDBusConnection* connectionFor(const std::shared_ptr<DesktopNotifier::State>& state) {
  if (state->connection) return state->connection;
  GDBusConnection* connection = state->app ? g_application_get_dbus_connection(state->app) : nullptr;
  if (!connection) return nullptr;
  state->connection = G_DBUS_CONNECTION(g_object_ref(connection));
  // The bus delivers these only from the current owner of the server's name.
  state->actionSubscription = g_dbus_connection_signal_subscribe(
      connection, kBusName, kInterface, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      onActionInvoked, new WeakState(state), freeWeakState);
  state->closedSubscription = g_dbus_connection_signal_subscribe(
      connection, kBusName, kInterface, "NotificationClosed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      onNotificationClosed, new WeakState(state), freeWeakState);
  state->tokenSubscription = g_dbus_connection_signal_subscribe(
      connection, kBusName, kInterface, "ActivationToken", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      onActivationToken, new WeakState(state), freeWeakState);
  return connection;
}

}  // namespace

DesktopNotifier::DesktopNotifier(GApplication* app, std::function<void()> onClick)
    : state_(std::make_shared<State>()) {
  state_->app = app;
  state_->onClick = std::move(onClick);
}

DesktopNotifier::~DesktopNotifier() {
  if (!state_->connection) return;
  g_dbus_connection_signal_unsubscribe(state_->connection, state_->actionSubscription);
  g_dbus_connection_signal_unsubscribe(state_->connection, state_->closedSubscription);
  g_dbus_connection_signal_unsubscribe(state_->connection, state_->tokenSubscription);
  g_object_unref(state_->connection);
}

void DesktopNotifier::post(const std::string&, const std::string& title, const std::string& body,
                           const std::string& replaceKey, Taken taken) {
  GDBusConnection* connection = connectionFor(state_);
  if (!connection) {  // not on a bus: nowhere to show it
    tellLater(state_, std::move(taken));
    return;
  }

  // D-Bus strings must be UTF-8; a volume name need not be.
  GChars summary(g_utf8_make_valid(title.c_str(), static_cast<gssize>(title.size())));
  GChars text(g_utf8_make_valid(body.c_str(), static_cast<gssize>(body.size())));
  if (!replaceKey.empty()) {
    auto& replaceable = state_->replaceable[replaceKey];
    // Its number is not known yet: this one follows, in place of any that waited before it (which is
    // then never shown).
    if (replaceable.sending) {
      if (replaceable.next) tellLater(state_, std::move(replaceable.next->taken));
      replaceable.next.emplace(DesktopNotifier::State::Waiting{summary.get(), text.get(), std::move(taken)});
      return;
    }
    replaceable.sending = true;
  }
  send(std::make_unique<PendingNotify>(
      PendingNotify{WeakState(state_), summary.get(), text.get(), replaceKey, std::move(taken)}));
}

}  // namespace lw::gtk
