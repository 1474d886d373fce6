/*
 * Answers four kinds of request a page can make: to navigate, to open a new window, to show a
 * script dialog and to pick files. connectPagePolicy attaches the handlers to the view's signals.
 * Navigations and new windows are settled before the signal returns, by asking the owner's hooks.
 * A script dialog or file chooser outlives its signal, so its handler allocates a small state
 * object that keeps the engine's request referenced, returns TRUE at once, and leaves a later GTK
 * signal to pass on the answer and free the object.
 */
#include "web_view_policy.h"

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "gobject_ref.h"
#include "platform/web_view.h"
#include "support/log.h"

namespace lw::gtk {

namespace {

constexpr int kPromptWidth = 420;
constexpr int kPromptHeight = 24;

// A missing action, request or URI and an empty URI all give nullopt, so the owner's hooks see a
// single form of "no address".
std::optional<std::string> requestURL(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || !*uri) return std::nullopt;
  return std::string(uri);
}

GtkWindow* windowOf(WebKitWebView* view) {
  // For a widget that is in no window, GTK returns its topmost ancestor or the widget itself,
  // hence the checks below. The null result then gives a dialog without a parent.
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return top && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer owner) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: the engine's own handling
  bool allow = false;
  try {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    NavigationAction asked;
    asked.url = requestURL(action);
    asked.linkActivated =
        action && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // A new-window action is the one without a target frame.
    asked.hasTargetFrame = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    auto* web = static_cast<WebView*>(owner);
    // Without a hook every navigation is allowed, while a hook that throws refuses this one.
    allow = web->onNavigation ? web->onNavigation(asked) : true;
  } catch (...) {
    log::caught(log::Level::warning, "deciding on a navigation");
    allow = false;
  }
  if (allow)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  // TRUE tells WebKit the decision was made here, so each path to this point must have called use
  // or ignore.
  return TRUE;
}

// Hands the address to the owner and returns null, which tells WebKit that no view was made for
// the request. The hook gets nullopt when the request has no address.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer owner) {
  try {
    auto* web = static_cast<WebView*>(owner);
    if (web->onNewWindow) web->onNewWindow(requestURL(action));
  } catch (...) {
    // Nothing opens.
    log::caught(log::Level::warning, "handing on a new window's address");
  }
  return nullptr;  // never an in-app window
}

// One open script dialog: the engine's request, held until the user answers or the window goes.
struct ScriptDialog {
  // A reference of its own, taken in onScriptDialog and dropped in onDestroy.
  WebKitScriptDialog* request = nullptr;
  // Set for prompts only. The dialog's widget tree owns it.
  GtkWidget* entry = nullptr;

  // Records the answer on the request but does not release the page; that is left to onDestroy.
  // Closing the dialog with Escape counts as not OK: a confirm then gets FALSE, and a prompt gets
  // no text.
  static void onResponse(GtkDialog* dialog, gint response, gpointer data) {
    auto* self = static_cast<ScriptDialog*>(data);
    const bool ok = response == GTK_RESPONSE_OK;
    switch (webkit_script_dialog_get_dialog_type(self->request)) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(self->request, ok);
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        // Not set on Cancel: the page gets null.
        if (ok)
          webkit_script_dialog_prompt_set_text(self->request, gtk_entry_get_text(GTK_ENTRY(self->entry)));
        break;
      default:
        break;
    }
    // Emits "destroy", which runs onDestroy and deletes self, so nothing may use self after this
    // call.
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }

  // Every dialog ends here, answered or not (its window may go first): the page is released once.
  static void onDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<ScriptDialog*>(data);
    // The close lets the page's script go on and needs the request alive, so it comes before the
    // unref.
    webkit_script_dialog_close(self->request);
    webkit_script_dialog_unref(self->request);
    delete self;
  }
};

gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* request, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM &&
      type != WEBKIT_SCRIPT_DIALOG_PROMPT)
    return FALSE;  // leaving the page: the engine's own dialog
  const char* message = webkit_script_dialog_get_message(request);
  GtkWindow* parent = windowOf(view);
  // The page's text is passed as an argument to "%s", so a percent sign in it is shown as it
  // stands and not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
      message ? message : "");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT)
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  // The extra reference is what lets the answer come after this handler has returned TRUE. The
  // object belongs to the dialog's "destroy" handler.
  auto* pending = new ScriptDialog{webkit_script_dialog_ref(request), nullptr};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    pending->entry = gtk_entry_new();
    const char* text = webkit_script_dialog_prompt_get_default_text(request);
    gtk_entry_set_text(GTK_ENTRY(pending->entry), text ? text : "");
    gtk_widget_set_size_request(pending->entry, kPromptWidth, kPromptHeight);
    // Return in the field triggers the dialog's default response, set to OK above.
    gtk_entry_set_activates_default(GTK_ENTRY(pending->entry), TRUE);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_box_pack_end(GTK_BOX(area), pending->entry, FALSE, FALSE, 0);
    gtk_widget_show(pending->entry);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(ScriptDialog::onResponse), pending);
  // Also covers a dialog destroyed along with its parent, where no response is emitted.
  g_signal_connect(dialog, "destroy", G_CALLBACK(ScriptDialog::onDestroy), pending);
  gtk_window_present(GTK_WINDOW(dialog));
  // Typing goes to the field; Return answers "OK" either way.
  gtk_widget_grab_focus(pending->entry
                            ? pending->entry
                            : gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
  return TRUE;
}

// One open file chooser for the page's file input.
struct FileChooser {
  GRef<WebKitFileChooserRequest> request;
  // An owned reference: the native chooser is no widget, so no parent window frees it, and
  // onResponse must.
  GtkFileChooserNative* native = nullptr;

  // Ends the chooser on either answer: passes on the files or cancels, then frees the chooser and
  // this state. An accepted answer with an empty list is treated as a cancel.
  static void onResponse(GtkNativeDialog*, gint response, gpointer data) {
    auto* self = static_cast<FileChooser*>(data);
    GSList* chosen = nullptr;
    // The chooser's own dialog answers ACCEPT, a portal answers OK.
    if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_OK)
      chosen = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self->native));
    if (chosen) {
      // The engine wants a null-terminated array, so choosing /a and /b gives {"/a", "/b", NULL}.
      // The array only borrows the strings; the list owns them and is freed after the call.
      GPtrArray* files = g_ptr_array_new();
      for (GSList* item = chosen; item; item = item->next) g_ptr_array_add(files, item->data);
      g_ptr_array_add(files, nullptr);
      webkit_file_chooser_request_select_files(self->request.get(),
                                               reinterpret_cast<const gchar* const*>(files->pdata));
      g_ptr_array_free(files, TRUE);
      g_slist_free_full(chosen, g_free);
    } else {
      // The page's input stays as it was.
      webkit_file_chooser_request_cancel(self->request.get());
    }
    // Disconnected first, so that no later signal from the chooser can reach the deleted self.
    g_signal_handlers_disconnect_by_data(self->native, self);
    g_object_unref(self->native);
    delete self;
  }
};

gboolean onRunFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
  auto* pending = new FileChooser{GRef<WebKitFileChooserRequest>::retain(request), nullptr};
  // Files only: opening never chooses a folder. No type filter.
  pending->native =
      gtk_file_chooser_native_new("", windowOf(view), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->native), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(pending->native),
                                       webkit_file_chooser_request_get_select_multiple(request));
  // The response handler reads plain file names, which only local files have.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(pending->native), TRUE);
  g_signal_connect(pending->native, "response", G_CALLBACK(FileChooser::onResponse), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->native));
  return TRUE;
}

}  // namespace

// The owner must outlive these connections. Open dialogs and choosers use their own state as
// signal data, so disconnecting by owner leaves them able to finish.
void connectPagePolicy(WebKitWebView* view, WebView* owner) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), owner);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), owner);
  g_signal_connect(view, "script-dialog", G_CALLBACK(onScriptDialog), owner);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(onRunFileChooser), owner);
}

}  // namespace lw::gtk
