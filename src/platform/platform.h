#pragma once
// Everything the core reaches of the platform, handed to the hub once at start-up.
#include "platform/app_shell.h"
#include "platform/credential_store.h"
#include "platform/folder_picker.h"
#include "platform/host_info.h"
#include "platform/http_client.h"
#include "platform/launcher_entry.h"
#include "platform/login_item.h"
#include "platform/network_monitor.h"
#include "platform/notifier.h"
#include "platform/panel_window.h"
#include "platform/sleep_inhibitor.h"
#include "platform/volume_monitor.h"
#include "platform/web_view.h"
#include "platform/workspace.h"

namespace lw {

struct Platform {
  AppShell* shell = nullptr;
  WebViewFactory* webViews = nullptr;
  LoginItem* loginItem = nullptr;
  CredentialStore* credentials = nullptr;
  Notifier* notifier = nullptr;
  VolumeMonitor* volumes = nullptr;
  VolumeIdentity* volumeIdentity = nullptr;
  FolderPicker* folderPicker = nullptr;
  HostInfo* hostInfo = nullptr;
  HttpClient* http = nullptr;
  Workspace* workspace = nullptr;
  PanelWindows* panelWindows = nullptr;
  // The desktop's share in the kept videos' work; each may be absent.
  SleepInhibitor* sleepInhibitor = nullptr;
  NetworkMonitor* network = nullptr;
  LauncherEntry* launcher = nullptr;
};

}  // namespace lw
