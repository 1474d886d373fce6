#include "app.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/background_notice.h"
#include "app/shortcuts.h"
#include "app/status_line.h"
#include "app_icon.h"
#include "bridge/command_table.h"
#include "bridge/web_host.h"
#include "bridge/web_hosts.h"
#include "curl_http_client.h"
#include "desktop_notifier.h"
#include "gio_network_monitor.h"
#include "gio_volume_monitor.h"
#include "gio_workspace.h"
#include "glib_main_loop.h"
#include "gtk_app_shell.h"
#include "gtk_panel_window.h"
#include "guarded.h"
#include "hub/card_watch.h"
#include "hub/kept_hub.h"
#include "hub/mac_hub.h"
#include "hub/settings_store.h"
#include "kept_video_doors.h"
#include "launcher_entry_signal.h"
#include "linux_host_info.h"
#include "main_window.h"
#include "memfd_block.h"
#include "native_folder_picker.h"
#include "secret_credential_store.h"
#include "session_sleep_inhibitor.h"
#include "support/atomic_file.h"
#include "support/log.h"
#include "support/user_folders.h"
#include "tray.h"
#include "webkit_web_view.h"
#include "window_activation.h"
#include "xdg_autostart.h"

namespace lw::gtk {

namespace {

// How long the quit waits for the state files' last writes.
constexpr guint kExitWriteLimitMs = 5000;

MacHub& hubOf(gpointer app) { return static_cast<App*>(app)->hub(); }

void onImport(GSimpleAction*, GVariant*, gpointer app) {
  guarded([app] {
    auto& hub = hubOf(app);
    hub.showMain();
    hub.emit("import-pick");
  });
}

void onBack(GSimpleAction*, GVariant*, gpointer app) {
  guarded([app] { webHosts(hubOf(app)).main().web().goBack(); });
}

void onReload(GSimpleAction*, GVariant*, gpointer app) {
  guarded([app] { webHosts(hubOf(app)).main().web().reload(); });
}

void onNavigate(GSimpleAction*, GVariant* parameter, gpointer app) {
  guarded([parameter, app] {
    if (!parameter || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return;
    // Anyone on the session bus can activate this action: it moves the page only within the service.
    const std::string path = g_variant_get_string(parameter, nullptr);
    if (!isServicePath(path)) return;
    webHosts(hubOf(app)).main().navigate(path);
  });
}

void onShowMain(GSimpleAction*, GVariant*, gpointer app) {
  guarded([app] { hubOf(app).showMain(); });
}

// Closes the window the key was pressed in (else the one focused last), as its close button does: a panel
// closes, the main window hides.
void onCloseWindow(GSimpleAction*, GVariant*, gpointer app) {
  guarded([app] {
    GtkWindow* window = nullptr;
    if (GdkEvent* event = gtk_get_current_event()) {
      gpointer widget = nullptr;
      if (GdkWindow* surface = event->any.window) gdk_window_get_user_data(surface, &widget);
      if (widget && GTK_IS_WIDGET(widget))
        if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(widget)); GTK_IS_WINDOW(top))
          window = GTK_WINDOW(top);
      gdk_event_free(event);
    }
    if (!window) window = gtk_application_get_active_window(static_cast<App*>(app)->application());
    if (window) gtk_window_close(window);
  });
}

void onQuit(GSimpleAction*, GVariant*, gpointer app) {
  g_application_quit(G_APPLICATION(static_cast<App*>(app)->application()));
}

gboolean onTerminate(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_CONTINUE;
}

// The app is always dark. GTK parses the whole theme when it makes its GtkSettings (during the
// application's start-up, before any of ours) and again each time the preference changes: set only once
// the settings exist, the dark variant was a second parse, 15-35 ms on the main thread while the first
// page loads. Made the preference's default before any GtkSettings exists, the first parse is already
// the dark one. The class keeps the reference, and with it the changed default.
void preferDarkFromTheStart() {
  auto* settings = static_cast<GObjectClass*>(g_type_class_ref(GTK_TYPE_SETTINGS));
  GParamSpec* dark = g_object_class_find_property(settings, "gtk-application-prefer-dark-theme");
  if (dark && G_IS_PARAM_SPEC_BOOLEAN(dark)) G_PARAM_SPEC_BOOLEAN(dark)->default_value = TRUE;
}

const GOptionEntry kOptions[] = {
    {"service", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, nullptr, "Address of the Lapwarden service",
     "https://HOST[:PORT]"},
    {"service-certificate", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_FILENAME, nullptr,
     "Trust this PEM certificate for the service host only", "FILE.pem"},
    {"version", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr, "Show the version and exit", nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

}  // namespace

App::App() : app_(GRef<GtkApplication>::adopt(newApplication(LW_APP_ID, G_APPLICATION_DEFAULT_FLAGS))) {
  preferDarkFromTheStart();
  g_application_add_main_option_entries(G_APPLICATION(app_.get()), kOptions);
  g_application_set_option_context_summary(
      G_APPLICATION(app_.get()),
      "Desktop companion of the Lapwarden service: hosts its web application, "
      "imports logger cards and uploads kept videos.");
  g_signal_connect(app_.get(), "handle-local-options", G_CALLBACK(onHandleLocalOptions), this);
  g_signal_connect(app_.get(), "startup", G_CALLBACK(onStartup), this);
  g_signal_connect(app_.get(), "activate", G_CALLBACK(onActivate), this);
  g_signal_connect(app_.get(), "shutdown", G_CALLBACK(onShutdown), this);
}

App::~App() { g_signal_handlers_disconnect_by_data(app_.get(), this); }

int App::run(int argc, char** argv) { return g_application_run(G_APPLICATION(app_.get()), argc, argv); }

gint App::onHandleLocalOptions(GApplication*, GVariantDict* options, gpointer self) {
  try {
    return static_cast<App*>(self)->handleLocalOptions(options);
  } catch (...) {
    log::caught(log::Level::warning, "reading the command line");
    return 1;
  }
}

void App::onStartup(GApplication*, gpointer self) {
  try {
    static_cast<App*>(self)->startup();
  } catch (const std::exception& e) {
    log::warning("cannot start: ", e.what());
    g_application_quit(G_APPLICATION(static_cast<App*>(self)->app_.get()));
  } catch (...) {
    log::caught(log::Level::warning, "starting");
    g_application_quit(G_APPLICATION(static_cast<App*>(self)->app_.get()));
  }
}

void App::onActivate(GApplication*, gpointer self) {
  guarded([self] { static_cast<App*>(self)->activate(); });
}

void App::onShutdown(GApplication*, gpointer self) {
  guarded([self] { static_cast<App*>(self)->shutdown(); });
}

gint App::handleLocalOptions(GVariantDict* options) {
  if (g_variant_dict_contains(options, "version")) {
    g_print("lapwarden %s\n", LW_VERSION);
    return 0;
  }
  const char* service = nullptr;
  if (g_variant_dict_lookup(options, "service", "&s", &service)) {
    service_ = parseServiceAddress(service);
    if (!service_) {
      g_printerr("lapwarden: invalid --service address \"%s\": expected https://HOST or https://HOST:PORT\n",
                 service);
      return 2;
    }
  }
  const char* certificate = nullptr;
  if (g_variant_dict_lookup(options, "service-certificate", "^&ay", &certificate)) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GTlsCertificate) parsed = g_tls_certificate_new_from_file(certificate, &error);
    if (!parsed) {
      g_printerr("lapwarden: cannot use --service-certificate \"%s\": %s\n", certificate, error->message);
      return 2;
    }
    certificate_ = certificate;
  }
  return -1;  // go on: become the primary instance or hand over to it
}

void App::startup() {
  GtkApplication* app = app_.get();
  loop_ = std::make_unique<GlibMainLoop>();
  // Before anything puts a file in it: the upload tokens and the video door's key live here.
  makePrivateFolders(appDataFolder());
  setByteBlockMaker(makeMemfdBlock);  // page reads go to the web process as descriptors it reads from
  if (service_) setServiceAddress(*service_);
  log::info("Lapwarden ", LW_VERSION, " starting, service ", serviceAddress().baseURL());

  WebKitOptions web;
  web.serviceHost = serviceAddress().host;
  web.certificateFile = certificate_;
  web.dataDir = dataHome() + "/Lapwarden/web";
  web.cacheDir = cacheHome() + "/Lapwarden/web";
  web.forwardConsole = g_strcmp0(g_getenv("LW_WEB_CONSOLE"), "1") == 0;

  shell_ = std::make_unique<GtkAppShell>(app);
  // The video door's certificate (made on the first run) is made while WebKit starts.
  std::thread certificate = prepareKeptVideoDoors();
  struct Joined {
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{certificate};
  webViews_ = std::make_unique<WebKitViewFactory>(web);
  if (certificate.joinable()) certificate.join();
  videoEndpoint_ =
      openKeptVideoDoors(webViews_->context(), [this] { return hub_ ? &hub_->kept() : nullptr; });
  loginItem_ = std::make_unique<XdgAutostart>();
  credentials_ = std::make_unique<SecretCredentialStore>();
  notifier_ = std::make_unique<DesktopNotifier>(G_APPLICATION(app),
                                                [this] { guarded([this] { this->hub().showMain(); }); });
  volumes_ = std::make_unique<GioVolumeMonitor>();
  volumeIdentity_ = std::make_unique<LinuxVolumeIdentity>();
  folderPicker_ = std::make_unique<NativeFolderPicker>(app);
  hostInfo_ = std::make_unique<LinuxHostInfo>();
  http_ = std::make_unique<CurlHttpClient>(certificate_);
  workspace_ = std::make_unique<GioWorkspace>();
  panelWindows_ = std::make_unique<GtkPanelWindows>(app);
  sleepInhibitor_ = std::make_unique<SessionSleepInhibitor>(G_APPLICATION(app));
  network_ = std::make_unique<GioNetworkMonitor>();
  launcher_ = std::make_unique<LauncherEntrySignal>(G_APPLICATION(app));

  Platform platform;
  platform.shell = shell_.get();
  platform.webViews = webViews_.get();
  platform.loginItem = loginItem_.get();
  platform.credentials = credentials_.get();
  platform.notifier = notifier_.get();
  platform.volumes = volumes_.get();
  platform.volumeIdentity = volumeIdentity_.get();
  platform.folderPicker = folderPicker_.get();
  platform.hostInfo = hostInfo_.get();
  platform.http = http_.get();
  platform.workspace = workspace_.get();
  platform.panelWindows = panelWindows_.get();
  platform.sleepInhibitor = sleepInhibitor_.get();
  platform.network = network_.get();
  platform.launcher = launcher_.get();
  hub_ = std::make_unique<MacHub>(platform, SettingsStore(appConfigFolder() + "/settings.json"));
  MacHub& hub = *hub_;

  registerAllCommands(commandTable());
  // The page starts loading here; the rest of the start-up runs while the web process starts.
  webHosts(hub).main();
  // Dark since the theme was first parsed, unless a settings file or the desktop says otherwise: only then
  // is it set here (and the theme parsed again), after the load has started, before any window is built.
  GtkSettings* settings = gtk_settings_get_default();
  gboolean dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  if (!dark) g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  installCardWatch(hub);
  installKept(hub);
  hub.start();

  installActions();
  installAppIcon();
  installTrayActions(app, hub);
  tray_ = std::make_unique<Tray>(app, hub, keptStatusLine(hub));
  // Closing every window must not end the app: it ends only when asked to quit.
  g_application_hold(G_APPLICATION(app));
  g_unix_signal_add(SIGTERM, onTerminate, app);
  g_unix_signal_add(SIGINT, onTerminate, app);
  g_unix_signal_add(SIGHUP, onTerminate, app);

  mainWindow_ = std::make_unique<MainWindow>(app, hub, keptStatusLine(hub));
  // Without a tray to come back from, the first close says the app goes on and how to quit it.
  mainWindow_->onClosedByUser = [this] {
    tray_->hostWatch().whenKnown([this](bool shown) { mainWindowClosed(this->hub(), shown); });
  };
  PendingActivation launch(takeOwnActivationToken());
  mainWindow_->present();
  started_ = true;
}

// Quit from a menu, the end of the session and SIGTERM all end here: the last state goes on disk
// before the process ends, and no write is left half done.
void App::shutdown() {
  if (!started_) return;
  MacHub& hub = *hub_;
  hub.holdWritesForExit();
  // A disk that does not answer (a dead drive, a hung network home) holds the quit this long at most;
  // what did not land by then is lost, as it would be in a crash.
  bool late = false;
  const guint limit = g_timeout_add(
      kExitWriteLimitMs,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  while (hub.writesOnTheirWay() && !late) g_main_context_iteration(nullptr, TRUE);
  // The newest state that came meanwhile, or one whose last write failed (a full disk may have room
  // again), once more.
  if (!late && hub.writeTheRest())
    while (hub.writesOnTheirWay() && !late) g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(limit);
}

void App::activate() {
  // Another launch (or the desktop) asked for the app: bring it forward; reopen the main window when none
  // shows. The launch's startup id lets the window take the focus.
  const bool launch = takeLaunch();
  PendingActivation activation(takeLaunchStartupId());
  if (launch && mainWindow_) {
    // Launched again, the running app shows its main window, as the desktop's own apps do: from behind a
    // panel, or reopened while one shows. It alone gets the launch's token.
    mainWindow_->present();
    hub().deliverPendingSoon();
    return;
  }
  shell_->activate();
  for (GList* item = gtk_application_get_windows(app_.get()); item; item = item->next)
    if (windowIsVisible(GTK_WINDOW(item->data))) return;
  hub().showMain();
}

void App::installActions() {
  GtkApplication* app = app_.get();
  const GActionEntry actions[] = {
      {"import", onImport, nullptr, nullptr, nullptr, {}},
      {"back", onBack, nullptr, nullptr, nullptr, {}},
      {"reload", onReload, nullptr, nullptr, nullptr, {}},
      {"navigate", onNavigate, "s", nullptr, nullptr, {}},
      {"show-main", onShowMain, nullptr, nullptr, nullptr, {}},
      {"close-window", onCloseWindow, nullptr, nullptr, nullptr, {}},
      {"quit", onQuit, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(app), actions, G_N_ELEMENTS(actions), this);

  for (const auto& shortcut : windowShortcuts()) {
    std::vector<const char*> keys;
    for (const auto& key : shortcut.keys) keys.push_back(key.c_str());
    keys.push_back(nullptr);
    gtk_application_set_accels_for_action(app, shortcut.action.c_str(), keys.data());
  }
}

}  // namespace lw::gtk
