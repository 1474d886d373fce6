#include "tray.h"

#include <cstdint>
#include <string>
#include <utility>

#include "app_icon.h"
#include "guarded.h"
#include "hub/card_watch.h"
#include "hub/kept_hub.h"
#include "hub/mac_hub.h"

namespace lw::gtk {

namespace {

// The actions' data is the hub.
MacHub& hubOf(gpointer hub) { return *static_cast<MacHub*>(hub); }

void onOpenUploads(GSimpleAction*, GVariant*, gpointer hubPointer) {
  guarded([hubPointer] {
    auto& hub = hubOf(hubPointer);
    hub.showMain();
    hub.emit("open-uploads");
  });
}

// Both switches act through the hub; their state is set only from the hub's published flags, so a
// refused change (a login item the system keeps off) shows the real state.
void onChangeWatch(GSimpleAction*, GVariant* value, gpointer hub) {
  guarded([value, hub] { hubOf(hub).setWatch(g_variant_get_boolean(value)); });
}

void onChangeOpenAtLogin(GSimpleAction*, GVariant* value, gpointer hub) {
  guarded([value, hub] { hubOf(hub).setOpenAtLogin(g_variant_get_boolean(value)); });
}

void onChangeUploadOnMetered(GSimpleAction*, GVariant* value, gpointer hub) {
  guarded([value, hub] { setUploadOnMetered(g_variant_get_boolean(value), hubOf(hub)); });
}

// Without a StatusNotifier host the indicator falls back to an XEmbed tray icon, which exists only on X11:
// elsewhere the icon it makes has no widget and GTK complains at start-up. There, no host means no icon.
void keepFallbackToX11(AppIndicator* indicator) {
  // By type name: X11's headers do not mix with the core's (their macros take common names).
  GdkDisplay* display = gdk_display_get_default();
  const GType x11 = g_type_from_name("GdkX11Display");
  if (display && x11 && g_type_is_a(G_OBJECT_TYPE(display), x11)) return;
  // The class is this process's own copy; the one indicator of the app is its only user.
  APP_INDICATOR_GET_CLASS(indicator)->fallback = nullptr;
}

void follow(GtkApplication* app, const char* name, bool value) {
  GAction* action = g_action_map_lookup_action(G_ACTION_MAP(app), name);
  if (G_IS_SIMPLE_ACTION(action))
    g_simple_action_set_state(G_SIMPLE_ACTION(action), g_variant_new_boolean(value));
}

}  // namespace

void installTrayActions(GtkApplication* app, MacHub& hub) {
  const GActionEntry actions[] = {
      {menu_action::kOpenUploads, onOpenUploads, nullptr, nullptr, nullptr, {}},
      {menu_action::kWatch, nullptr, nullptr, hub.watch().get() ? "true" : "false", onChangeWatch, {}},
      {menu_action::kOpenAtLogin,
       nullptr,
       nullptr,
       hub.openAtLogin().get() ? "true" : "false",
       onChangeOpenAtLogin,
       {}},
      {menu_action::kUploadOnMetered,
       nullptr,
       nullptr,
       hub.kept().uploadOnMetered() ? "true" : "false",
       onChangeUploadOnMetered,
       {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(app), actions, G_N_ELEMENTS(actions), &hub);
  // The application outlives neither the hub nor its observers: both last the whole process.
  hub.watch().observe([app](bool on) { follow(app, menu_action::kWatch, on); });
  hub.openAtLogin().observe([app](bool on) { follow(app, menu_action::kOpenAtLogin, on); });
  hub.kept().observe(
      [app, &kept = hub.kept()] { follow(app, menu_action::kUploadOnMetered, kept.uploadOnMetered()); });
}

// ---- TrayHostWatch

namespace {
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
}  // namespace

struct TrayHostWatch::State {
  guint nameWatch = 0;
  GDBusConnection* connection = nullptr;  // while the watcher is on the bus
  guint hostSignals = 0;
  std::optional<bool> shown;
  std::uint64_t asked = 0;  // answers to older questions are stale
  std::vector<std::function<void(bool)>> waiting;

  void settle(bool value) {
    shown = value;
    auto callbacks = std::move(waiting);
    waiting.clear();
    for (auto& then : callbacks) guarded([&] { then(value); });
  }

  void unsubscribe() {
    if (connection && hostSignals) g_dbus_connection_signal_unsubscribe(connection, hostSignals);
    hostSignals = 0;
    g_clear_object(&connection);
  }

  // Asks the watcher again; until it answers, the last answer stands.
  static void ask(const std::shared_ptr<State>& state) {
    if (!state->connection) return;
    const auto question = ++state->asked;
    auto* hold = new std::pair<std::weak_ptr<State>, std::uint64_t>(state, question);
    g_dbus_connection_call(
        state->connection, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::pair<std::weak_ptr<State>, std::uint64_t>> held(
              static_cast<std::pair<std::weak_ptr<State>, std::uint64_t>*>(data));
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          bool registered = false;
          if (reply) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            g_variant_unref(value);
            g_variant_unref(reply);
          }
          auto state = held->first.lock();
          if (state && held->second == state->asked) state->settle(registered);
        },
        hold);
  }
};

TrayHostWatch::TrayHostWatch() : state_(std::make_shared<State>()) {
  // The name watch's user data is a weak handle, freed by the watch itself when it is removed.
  auto* handle = new std::weak_ptr<State>(state_);
  state_->nameWatch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection* connection, const gchar*, const gchar* owner, gpointer data) {
        auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
        if (!state) return;
        state->unsubscribe();
        state->connection = G_DBUS_CONNECTION(g_object_ref(connection));
        auto* signalHandle = new std::weak_ptr<State>(state);
        // A host coming or going: ask again rather than count hosts.
        state->hostSignals = g_dbus_connection_signal_subscribe(
            connection, owner, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
               gpointer data) {
              if (g_strcmp0(signal, "StatusNotifierHostRegistered") != 0 &&
                  g_strcmp0(signal, "StatusNotifierHostUnregistered") != 0)
                return;
              if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock()) State::ask(state);
            },
            signalHandle, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
        State::ask(state);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
        if (!state) return;
        state->unsubscribe();
        ++state->asked;
        state->settle(false);
      },
      handle, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
}

TrayHostWatch::~TrayHostWatch() {
  state_->unsubscribe();
  if (state_->nameWatch) g_bus_unwatch_name(state_->nameWatch);
}

void TrayHostWatch::whenKnown(std::function<void(bool shown)> then) {
  if (state_->shown) {
    then(*state_->shown);
    return;
  }
  state_->waiting.push_back(std::move(then));
}

Tray::Tray(GtkApplication* app, MacHub& hub, StatusLineSource status)
    : app_(app), hub_(hub), status_(std::move(status)) {
  menu_ = GRef<GtkMenu>::sink(GTK_MENU(gtk_menu_new()));
  accels_ = GRef<GtkAccelGroup>::adopt(gtk_accel_group_new());
  gtk_menu_set_accel_group(menu_.get(), accels_.get());

  indicator_ = GRef<AppIndicator>::adopt(
      app_indicator_new(LW_APP_ID, LW_APP_ID, APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  keepFallbackToX11(indicator_.get());
  if (auto dir = appIconThemeDir()) app_indicator_set_icon_theme_path(indicator_.get(), dir->c_str());
  app_indicator_set_title(indicator_.get(), "Lapwarden");
  app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  refresh();
  app_indicator_set_menu(indicator_.get(), menu_.get());

  const auto alive = life_.token();
  auto again = [this, alive](const auto&) {
    if (!alive.expired()) refresh();
  };
  hub_.pending().observe(again);
  hub_.watch().observe(again);
  hub_.openAtLogin().observe(again);
  if (status_.observe)
    status_.observe([this, alive] {
      if (!alive.expired()) refresh();
    });
}

Tray::~Tray() {
  for (GtkWidget* widget : widgets_) g_signal_handlers_disconnect_by_data(widget, this);
}

void Tray::refresh() { sync(false); }

void Tray::sync(bool force) {
  const std::string line = status_.read ? status_.read() : std::string();
  auto items = menuBarContent(hub_, line);
  if (!force && items == shown_) return;
  bool sameShape = items.size() == shown_.size();
  for (std::size_t i = 0; sameShape && i < items.size(); ++i)
    sameShape = items[i].kind == shown_[i].kind && items[i].action == shown_[i].action;
  if (!sameShape) {
    rebuild(items);
  } else {
    // In place, so a menu being shown (or an item being activated) keeps its widgets.
    for (std::size_t i = 0; i < items.size(); ++i) {
      GtkWidget* widget = widgets_[i];
      if (items[i].kind == MenuItem::Kind::Separator) continue;
      if (items[i].label != shown_[i].label)
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget), items[i].label.c_str());
      if (items[i].kind == MenuItem::Kind::Check)
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), items[i].checked);
    }
  }
  shown_ = std::move(items);
}

void Tray::rebuild(const std::vector<MenuItem>& items) {
  for (GtkWidget* widget : widgets_) {
    g_signal_handlers_disconnect_by_data(widget, this);
    gtk_widget_destroy(widget);
  }
  widgets_.clear();
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Check:
        widget = gtk_check_menu_item_new_with_label(item.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case MenuItem::Kind::Button:
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        break;
    }
    if (!item.action.empty()) {
      g_object_set_data_full(G_OBJECT(widget), "lw-action", g_strdup(item.action.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(onItemActivated), this);
    }
    if (item.action == menu_action::kQuit)
      gtk_widget_add_accelerator(widget, "activate", accels_.get(), GDK_KEY_q, GDK_CONTROL_MASK,
                                 GTK_ACCEL_VISIBLE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), widget);
    gtk_widget_show(widget);
    widgets_.push_back(widget);
  }
}

void Tray::onItemActivated(GtkMenuItem* item, gpointer self) {
  guarded([item, self] {
    auto* tray = static_cast<Tray*>(self);
    const auto* action = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "lw-action"));
    if (!action) return;
    std::string name = action;  // the item may be rebuilt while the action runs
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
      // The item has toggled itself already: ask for that state, then show whatever the hub settled on.
      const bool wanted = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
      g_action_group_change_action_state(G_ACTION_GROUP(tray->app_), name.c_str(),
                                         g_variant_new_boolean(wanted));
      tray->sync(true);
      return;
    }
    g_action_group_activate_action(G_ACTION_GROUP(tray->app_), name.c_str(), nullptr);
  });
}

}  // namespace lw::gtk
