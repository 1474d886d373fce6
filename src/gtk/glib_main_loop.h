#pragma once
// The main loop on GLib's default main context, with a small worker pool for each kind of background
// work.
#include <glib.h>

#include <array>

#include "support/main_loop.h"

namespace lw::gtk {

class GlibMainLoop final : public MainLoop {
 public:
  GlibMainLoop();
  ~GlibMainLoop() override;
  void post(std::function<void()> fn) override;
  void postAfter(Clock::duration delay, std::function<void()> fn) override;
  using MainLoop::runInBackground;
  void runInBackground(Work kind, std::function<void()> work) override;
  Clock::time_point now() const override { return Clock::now(); }

 private:
  std::array<GThreadPool*, 4> pools_{};
};

}  // namespace lw::gtk
