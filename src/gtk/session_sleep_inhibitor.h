#pragma once
// Holds off suspend through the session manager (org.gnome.SessionManager Inhibit with the suspend flag,
// the request gtk_application_inhibit makes), asked asynchronously and only while the session manager
// has an owner on the app's bus: without one there is nobody to ask, and a slow one never blocks the UI.
#include <gio/gio.h>

#include <memory>

#include "platform/sleep_inhibitor.h"

namespace lw::gtk {

class SessionSleepInhibitor final : public SleepInhibitor {
 public:
  explicit SessionSleepInhibitor(GApplication* app);
  ~SessionSleepInhibitor() override;
  SessionSleepInhibitor(const SessionSleepInhibitor&) = delete;
  SessionSleepInhibitor& operator=(const SessionSleepInhibitor&) = delete;

  void inhibit(const std::string& reason) override;
  void release() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  guint watch_ = 0;
};

}  // namespace lw::gtk
