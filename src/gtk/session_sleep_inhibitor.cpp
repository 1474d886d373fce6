#include "session_sleep_inhibitor.h"

#include <optional>
#include <string>

namespace lw::gtk {

namespace {
constexpr const char* kName = "org.gnome.SessionManager";
constexpr const char* kPath = "/org/gnome/SessionManager";
constexpr const char* kInterface = "org.gnome.SessionManager";
constexpr guint32 kInhibitSuspend = 4;  // GTK_APPLICATION_INHIBIT_SUSPEND
constexpr int kCallTimeoutMs = 25000;
}  // namespace

struct SessionSleepInhibitor::State {
  GDBusConnection* bus = nullptr;  // the application's; it outlives the app's adapters
  std::string appId;
  bool present = false;                // the session manager has an owner
  bool asking = false;                 // an Inhibit call is on its way
  std::optional<std::string> wanted;   // the reason the core holds suspend off for
  std::optional<std::string> granted;  // the reason the session manager was asked for
  guint32 cookie = 0;                  // its answer; 0 when it refused

  static void apply(const std::shared_ptr<State>& self);
};

namespace {

using StatePtr = std::shared_ptr<SessionSleepInhibitor::State>;

void onInhibited(GObject* source, GAsyncResult* result, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<SessionSleepInhibitor::State>*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  guint32 cookie = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &cookie);
    g_variant_unref(reply);
  }
  g_clear_error(&error);  // a refusal is not retried: the work goes on all the same
  if (const StatePtr self = weak->lock()) {
    self->asking = false;
    if (self->present) {
      self->cookie = cookie;
    } else {
      self->granted.reset();  // the manager left meanwhile, taking its inhibitors with it
    }
    SessionSleepInhibitor::State::apply(self);
  }
  delete weak;
}

void onAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  if (const StatePtr self = static_cast<std::weak_ptr<SessionSleepInhibitor::State>*>(data)->lock()) {
    self->present = true;
    SessionSleepInhibitor::State::apply(self);
  }
}

void onVanished(GDBusConnection*, const gchar*, gpointer data) {
  if (const StatePtr self = static_cast<std::weak_ptr<SessionSleepInhibitor::State>*>(data)->lock()) {
    self->present = false;
    if (!self->asking) self->granted.reset();
    self->cookie = 0;
  }
}

void freeWeak(gpointer data) { delete static_cast<std::weak_ptr<SessionSleepInhibitor::State>*>(data); }

}  // namespace

void SessionSleepInhibitor::State::apply(const std::shared_ptr<State>& self) {
  // One call at a time: what was asked meanwhile is applied when the answer is in.
  if (!self->present || self->asking || self->wanted == self->granted) return;
  if (self->granted) {
    if (self->cookie)
      g_dbus_connection_call(self->bus, kName, kPath, kInterface, "Uninhibit",
                             g_variant_new("(u)", self->cookie), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                             kCallTimeoutMs, nullptr, nullptr, nullptr);
    self->granted.reset();
    self->cookie = 0;
  }
  if (!self->wanted) return;
  self->granted = self->wanted;
  self->asking = true;
  g_dbus_connection_call(
      self->bus, kName, kPath, kInterface, "Inhibit",
      g_variant_new("(susu)", self->appId.c_str(), 0u, self->wanted->c_str(), kInhibitSuspend),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, onInhibited,
      new std::weak_ptr<State>(self));
}

SessionSleepInhibitor::SessionSleepInhibitor(GApplication* app) : state_(std::make_shared<State>()) {
  state_->bus = g_application_get_dbus_connection(app);
  if (const char* id = g_application_get_application_id(app)) state_->appId = id;
  if (state_->bus)
    watch_ = g_bus_watch_name_on_connection(state_->bus, kName, G_BUS_NAME_WATCHER_FLAGS_NONE, onAppeared,
                                            onVanished, new std::weak_ptr<State>(state_), freeWeak);
}

SessionSleepInhibitor::~SessionSleepInhibitor() {
  if (watch_) g_bus_unwatch_name(watch_);
  release();
}

void SessionSleepInhibitor::inhibit(const std::string& reason) {
  state_->wanted = reason;
  State::apply(state_);
}

void SessionSleepInhibitor::release() {
  state_->wanted.reset();
  State::apply(state_);
}

}  // namespace lw::gtk
