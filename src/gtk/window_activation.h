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

// A launcher on Wayland names the launch's activation token in XDG_ACTIVATION_TOKEN; GTK 3 knows only
// DESKTOP_STARTUP_ID. Takes the token from the environment (so the programs this process starts do not
// inherit it). Call first thing in main.
void adoptLaunchActivationToken();

// The application object: a GtkApplication that carries the launch's activation token to the running
// instance in the platform data of a second launch ("activation-token", beside GTK's own startup id), and
// keeps the one it receives for takeLaunchStartupId. The platform data also says the activation is this
// program launched again (takeLaunch), not an Activate over D-Bus.
GtkApplication* newApplication(const char* id, GApplicationFlags flags);

// Whether the activation being handled came from this program launched again; taken, as the token is.
bool takeLaunch();

// This launch's own activation token, once: for the first window of the first instance.
std::string takeOwnActivationToken();

// The activation token or startup id a second launch passed (GTK keeps an X11 startup id on the display);
// taken, so a later present without one does not reuse it. Empty when there is none.
std::string takeLaunchStartupId();

// Shows `window` and brings it forward with the pending token, else the current event's time.
void presentWindow(GtkWindow* window);

}  // namespace lw::gtk
