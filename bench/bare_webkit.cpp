// The baseline for launch timing, memory and idle CPU: a bare WebKitGTK window loading one page, nothing
// else.
//   bare_webkit [--hide-after-load] [--stand-in-bridge] URL [CERTIFICATE.pem]   (the certificate is trusted
//   for the URL's host only)
// Prints "load-finished MS" (milliseconds since start) for each finished load. --hide-after-load hides the
// window once the first load has finished and keeps running, like an app whose window was closed.
// --stand-in-bridge gives the page a window.__TAURI__ whose calls fail at once (listening works): a page
// that shows more inside the app (the stand-in service's desktop tools) then builds the same document
// here, so a launch comparison measures the app rather than the page's extra work.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static gint64 started;
static bool hideAfterLoad = false;

static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_print("load-finished %.1f\n", static_cast<double>(g_get_monotonic_time() - started) / 1000.0);
  if (hideAfterLoad) gtk_widget_hide(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

int main(int argc, char** argv) {
  started = g_get_monotonic_time();
  gtk_init(&argc, &argv);
  bool standInBridge = false;
  while (argc > 1) {
    if (g_strcmp0(argv[1], "--hide-after-load") == 0)
      hideAfterLoad = true;
    else if (g_strcmp0(argv[1], "--stand-in-bridge") == 0)
      standInBridge = true;
    else
      break;
    --argc;
    ++argv;
  }
  if (argc < 2) {
    g_printerr("usage: bare_webkit [--hide-after-load] [--stand-in-bridge] URL [CERTIFICATE.pem]\n");
    return 2;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  if (argc > 2) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(argv[2], &error);
    GUri* uri = g_uri_parse(argv[1], G_URI_FLAGS_NONE, nullptr);
    if (!certificate || !uri) {
      g_printerr("bare_webkit: %s\n", error ? error->message : "bad URL");
      return 1;
    }
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, g_uri_get_host(uri));
    g_object_unref(certificate);
    g_uri_unref(uri);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);  // the app's main window
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (standInBridge) {
    WebKitUserScript* script = webkit_user_script_new(
        "window.__TAURI__ = { core: { invoke: () => Promise.reject(new Error('no app here')) },"
        " event: { listen: () => Promise.resolve(() => {}) } };",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
