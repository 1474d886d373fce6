/*
 * Wraps the hub's main web view in a single GTK window, built on the first present() and reused
 * after that. The hub reaches it through a callback that holds this object's pointer, so the hub
 * must outlive it: the destructor still writes to the hub.
 */
#include "main_window.h"

#include "bridge/web_host.h"
#include "hub/mac_hub.h"
#include "webkit_web_view.h"
#include "window_activation.h"

namespace lw::gtk {

MainWindow::MainWindow(GtkApplication* app, MacHub& hub) : app_(app), hub_(hub) {
  hub_.openMainWindow = [this] { present(); };
}

MainWindow::~MainWindow() {
  hub_.openMainWindow = nullptr;
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    // GTK holds its own reference to a toplevel, so dropping window_ alone would not close it.
    gtk_widget_destroy(GTK_WIDGET(window_.get()));
  }
}

void MainWindow::build() {
  window_ = GRef<GtkWindow>::retain(GTK_WINDOW(gtk_application_window_new(app_)));
  gtk_window_set_title(window_.get(), "Lapwarden");
  gtk_window_set_default_size(window_.get(), 1440, 900);
  // Closing hides: the window and the hub's web view inside it stay for the next showMain.
  g_signal_connect(window_.get(), "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  // A minimum for the content: the window opens at 1440x900 but cannot be shrunk below 960x620 of
  // content.
  gtk_widget_set_size_request(content, 960, 620);
  // With any other kind of web view the cast gives null and the window opens with an empty box.
  if (auto* web = dynamic_cast<WebKitViewAdapter*>(&hub_.main().web())) {
    gtk_widget_set_hexpand(web->widget(), TRUE);
    gtk_widget_set_vexpand(web->widget(), TRUE);
    gtk_box_pack_start(GTK_BOX(content), web->widget(), TRUE, TRUE, 0);
  }
  gtk_container_add(GTK_CONTAINER(window_.get()), content);
  // Shows only the content; the window itself stays unshown until present() hands it to
  // presentWindow.
  gtk_widget_show_all(content);
}

void MainWindow::present() {
  if (!window_) build();
  presentWindow(window_.get());
}

}  // namespace lw::gtk
