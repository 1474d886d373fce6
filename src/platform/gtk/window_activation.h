#pragma once
// Bringing a window forward past focus-stealing prevention: the window system lets a window take the focus
// only with proof of the user's request (an activation token or startup id from whoever got the click or
// the launch, or the time of the user's event). Whoever receives that proof names it while the request is
// handled; presentWindow hands it over.
#include <gtk/gtk.h>

#include <string>

namespace lw::gtk {

// Names the token for presents made while it lives (a notification click, a second launch).
class PendingActivation {
 public:
  explicit PendingActivation(std::string token);
  ~PendingActivation();
  PendingActivation(const PendingActivation&) = delete;
  PendingActivation& operator=(const PendingActivation&) = delete;

 private:
  std::string previous_;
};

// A launcher on Wayland names the launch's activation token in XDG_ACTIVATION_TOKEN, but GTK 3 reads only
// DESKTOP_STARTUP_ID: for this process's first window, and in a second launch as the startup id it hands
// to the running instance (whose GTK then activates its window with it). Passes the token on under that
// name, and keeps it from the programs this process starts. Call before GTK starts.
void adoptLaunchActivationToken();

// The startup id a second launch passed (GTK keeps it on the display); taken, so a later present without
// one does not reuse it. Empty when there is none.
std::string takeLaunchStartupId();

// Shows `window` and brings it forward with the pending token, else the current event's time.
void presentWindow(GtkWindow* window);

}  // namespace lw::gtk
