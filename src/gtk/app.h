#pragma once
// The running application: one GtkApplication instance per user session, the platform adapters, the hub's
// start-up, the app actions (also exported over D-Bus) and the main window.
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "gobject_ref.h"
#include "hub/mac_hub.h"
#include "support/service_address.h"

namespace lw::gtk {

class GlibMainLoop;
class GtkAppShell;
class WebKitViewFactory;
class XdgAutostart;
class SecretCredentialStore;
class DesktopNotifier;
class GioVolumeMonitor;
class LinuxVolumeIdentity;
class NativeFolderPicker;
class LinuxHostInfo;
class CurlHttpClient;
class MainWindow;
class VideoEndpoint;
class Tray;
class GioWorkspace;
class GtkPanelWindows;
class SessionSleepInhibitor;
class GioNetworkMonitor;
class LauncherEntrySignal;

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs until the app is quit; the result is the process's exit status.
  int run(int argc, char** argv);

  // The one hub, made at start-up; adapters and actions reach it here.
  MacHub& hub() { return *hub_; }
  GtkApplication* application() { return app_.get(); }

 private:
  static gint onHandleLocalOptions(GApplication*, GVariantDict* options, gpointer self);
  static void onStartup(GApplication*, gpointer self);
  static void onActivate(GApplication*, gpointer self);
  static void onShutdown(GApplication*, gpointer self);
  gint handleLocalOptions(GVariantDict* options);
  void startup();
  void activate();
  void shutdown();
  void installActions();

  GRef<GtkApplication> app_;
  std::optional<ServiceAddress> service_;
  std::optional<std::string> certificate_;
  bool started_ = false;
  // Declared before the adapters it points to, so it goes after them.
  std::unique_ptr<MacHub> hub_;

  std::unique_ptr<GlibMainLoop> loop_;
  std::unique_ptr<GtkAppShell> shell_;
  std::unique_ptr<WebKitViewFactory> webViews_;
  std::unique_ptr<VideoEndpoint> videoEndpoint_;
  std::unique_ptr<XdgAutostart> loginItem_;
  std::unique_ptr<SecretCredentialStore> credentials_;
  std::unique_ptr<DesktopNotifier> notifier_;
  std::unique_ptr<GioVolumeMonitor> volumes_;
  std::unique_ptr<LinuxVolumeIdentity> volumeIdentity_;
  std::unique_ptr<NativeFolderPicker> folderPicker_;
  std::unique_ptr<LinuxHostInfo> hostInfo_;
  std::unique_ptr<CurlHttpClient> http_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<GioWorkspace> workspace_;
  std::unique_ptr<GtkPanelWindows> panelWindows_;
  std::unique_ptr<SessionSleepInhibitor> sleepInhibitor_;
  std::unique_ptr<GioNetworkMonitor> network_;
  std::unique_ptr<LauncherEntrySignal> launcher_;
  std::unique_ptr<MainWindow> mainWindow_;
};

}  // namespace lw::gtk
