#include "gtk/native_folder_picker.h"

#include <gio/gunixmounts.h>

#include <coroutine>
#include <memory>
#include <utility>
#include <vector>

#include "importer/chooser_start.h"
#include "support/log.h"
#include "support/main_loop.h"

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

// Lives in the awaiting coroutine's frame for as long as the chooser is up.
class ChooserAwaiter {
 public:
  ChooserAwaiter(GtkApplication* app, const FolderPickRequest& request) {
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
  ~ChooserAwaiter() {
    if (handler_) g_signal_handler_disconnect(native_, handler_);
    if (!answered_) gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native_));
    g_object_unref(native_);
  }
  ChooserAwaiter(const ChooserAwaiter&) = delete;
  ChooserAwaiter& operator=(const ChooserAwaiter&) = delete;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    handle_ = handle;
    handler_ = g_signal_connect(native_, "response", G_CALLBACK(&ChooserAwaiter::onResponse), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native_));
  }
  std::optional<std::string> await_resume() { return std::move(result_); }

 private:
  static void onResponse(GtkNativeDialog*, gint response, gpointer data) {
    auto* self = static_cast<ChooserAwaiter*>(data);
    if (self->answered_) return;
    self->answered_ = true;
    try {
      // The chooser's own dialog answers ACCEPT, a portal answers OK.
      if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_OK) {
        gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self->native_));
        if (path) self->result_ = std::string(path);
        g_free(path);
      }
    } catch (...) {
      log::caught(log::Level::warning, "reading the chosen folder");
      self->result_.reset();
    }
    g_signal_handler_disconnect(self->native_, self->handler_);
    self->handler_ = 0;
    // Resumed from a fresh main-loop turn, never from inside the chooser's own signal.
    const auto handle = self->handle_;
    try {
      mainLoop().post([handle] { handle.resume(); });
    } catch (...) {
      log::caught(log::Level::warning, "resuming after the folder chooser");
    }
  }

  GtkFileChooserNative* native_ = nullptr;
  gulong handler_ = 0;
  std::coroutine_handle<> handle_;
  std::optional<std::string> result_;
  bool answered_ = false;
};

}  // namespace

Task<std::optional<std::string>> NativeFolderPicker::pickFolder(FolderPickRequest request) {
  // A named awaiter, not a temporary inside the co_await expression: GCC 12 mishandles those.
  ChooserAwaiter chooser(app_, request);
  auto answer = co_await chooser;
  co_return answer;
}

}  // namespace lw::gtk
