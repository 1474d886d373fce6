/*
 * Broadcasts the app's launcher badge as one D-Bus signal, sent from the GApplication's own object
 * path. Each signal carries all four properties, so a listener needs no earlier one to know the
 * state.
 */
#include "launcher_entry_signal.h"

#include <string>

namespace lw::gtk {

void LauncherEntrySignal::update(const LauncherBadge& badge) {
  GDBusConnection* bus = g_application_get_dbus_connection(app_);
  const char* path = g_application_get_dbus_object_path(app_);
  // Both are null when the application does not use D-Bus; then there is nowhere to send.
  if (!bus || !path) return;
  const std::string uri = std::string("application://") + g_application_get_application_id(app_) + ".desktop";
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  // Without a progress this sends 0.0 with progress-visible false.
  g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(badge.progress.value_or(0.0)));
  g_variant_builder_add(&properties, "{sv}", "progress-visible",
                        g_variant_new_boolean(badge.progress.has_value()));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(badge.count.value_or(0)));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(badge.count.has_value()));
  // A broadcast: a failure here only means no dock hears it.
  g_dbus_connection_emit_signal(bus, nullptr, path, "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", uri.c_str(), &properties), nullptr);
}

}  // namespace lw::gtk
