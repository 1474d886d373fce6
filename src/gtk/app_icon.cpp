#include "app_icon.h"

#include <gtk/gtk.h>

namespace lw::gtk {

std::optional<std::string> appIconThemeDir() {
  g_autofree char* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return std::nullopt;
  g_autofree char* bin = g_path_get_dirname(exe);
  g_autofree char* dir = g_build_filename(bin, "..", "share", "icons", nullptr);
  g_autofree char* canonical = g_canonicalize_filename(dir, nullptr);
  g_autofree char* icon =
      g_build_filename(canonical, "hicolor", "scalable", "apps", LW_APP_ID ".svg", nullptr);
  if (!g_file_test(icon, G_FILE_TEST_IS_REGULAR)) return std::nullopt;
  return std::string(canonical);
}

void installAppIcon() {
  if (auto dir = appIconThemeDir()) {
    // Installed under /usr the theme finds it anyway; a build tree or another prefix needs the path.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir->c_str());
  }
  gtk_window_set_default_icon_name(LW_APP_ID);
}

}  // namespace lw::gtk
