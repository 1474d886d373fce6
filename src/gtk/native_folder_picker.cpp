#include "gtk/native_folder_picker.h"

#include <gio/gunixmounts.h>

#include <memory>
#include <utility>
#include <vector>

#include "importer/chooser_start.h"
#include "support/log.h"
#include "support/main_loop.h"
#include "support/platform_call.h"

namespace lw::gtk {

namespace {

std::vector<std::string> mountPoints() {
  std::vector<std::string> points;
  GList* mounts = g_unix_mounts_get(nullptr);
  for (GList* item = mounts; item; item = item->next)
    points.emplace_back(g_unix_mount_get_mount_path(static_cast<GUnixMountEntry*>(item->data)));
  g_list_free_full(mounts, reinterpret_cast<GDestroyNotify>(g_unix_mount_free));
  return points;
}

// Without one the chooser opens on "Recent", where a typed path leads nowhere.
std::string defaultStartFolder() {
  const char* user = g_get_user_name();
  return chooserStartFolder(user ? user : "", g_get_home_dir(), mountPoints());
}

// One chooser on screen, shared by its "response" handler and the task that waits for it: whichever
// ends first (the person answering, or the task going) closes it.
class Chooser {
 public:
  Chooser(GtkApplication* app, const FolderPickRequest& request) {
    GtkWindow* parent = app ? gtk_application_get_active_window(app) : nullptr;
    native_ =
        gtk_file_chooser_native_new(request.message.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                    request.acceptLabel.c_str(), nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native_), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(native_);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // A start folder that no longer exists leaves the chooser where it would open anyway.
    const std::string start = request.startFolder ? *request.startFolder : defaultStartFolder();
    gtk_file_chooser_set_current_folder(chooser, start.c_str());
  }
  ~Chooser() {
    if (!done_.answered()) gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native_));
    g_object_unref(native_);
  }
  Chooser(const Chooser&) = delete;
  Chooser& operator=(const Chooser&) = delete;

  static void show(const std::shared_ptr<Chooser>& self, Completion<std::optional<std::string>> done) {
    self->done_ = std::move(done);
    // The handler holds the chooser until it is disconnected.
    self->handler_ = g_signal_connect_data(
        self->native_, "response", G_CALLBACK(&Chooser::onResponse), new std::shared_ptr<Chooser>(self),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Chooser>*>(data); },
        static_cast<GConnectFlags>(0));
    // A task that goes first closes the chooser.
    self->done_.whenTaskGone([weak = std::weak_ptr<Chooser>(self)] {
      if (auto chooser = weak.lock()) chooser->disconnect();
    });
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(self->native_));
  }

 private:
  void disconnect() {
    if (handler_) g_signal_handler_disconnect(native_, std::exchange(handler_, 0ul));
  }

  static void onResponse(GtkNativeDialog*, gint response, gpointer data) {
    const auto self = *static_cast<std::shared_ptr<Chooser>*>(data);
    if (self->done_.answered()) return;
    std::optional<std::string> result;
    try {
      // The chooser's own dialog answers ACCEPT, a portal answers OK.
      if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_OK) {
        gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self->native_));
        if (path) result = std::string(path);
        g_free(path);
      }
    } catch (...) {
      log::caught(log::Level::warning, "reading the chosen folder");
      result.reset();
    }
    self->disconnect();
    // Resumed from a fresh main-loop turn, never from inside the chooser's own signal.
    try {
      self->done_.resolve(std::move(result));
    } catch (...) {
      log::caught(log::Level::warning, "resuming after the folder chooser");
    }
  }

  GtkFileChooserNative* native_ = nullptr;
  gulong handler_ = 0;
  Completion<std::optional<std::string>> done_;
};

}  // namespace

Task<std::optional<std::string>> NativeFolderPicker::pickFolder(FolderPickRequest request) {
  auto chooser = std::make_shared<Chooser>(app_, request);
  PlatformCall<std::optional<std::string>> choosing(
      [chooser](Completion<std::optional<std::string>> done) { Chooser::show(chooser, std::move(done)); });
  auto answer = co_await choosing;
  co_return answer;
}

}  // namespace lw::gtk
