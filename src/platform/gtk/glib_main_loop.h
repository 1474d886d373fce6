#pragma once
// The main loop on GLib's default main context, with a small worker pool for background work.
#include <glib.h>

#include "support/main_loop.h"

namespace lw::gtk {

class GlibMainLoop final : public MainLoop {
 public:
  GlibMainLoop();
  ~GlibMainLoop() override;
  void post(std::function<void()> fn) override;
  void postAfter(Clock::duration delay, std::function<void()> fn) override;
  void runInBackground(std::function<void()> work) override;
  Clock::time_point now() const override { return Clock::now(); }

 private:
  GThreadPool* pool_;
};

}  // namespace lw::gtk
