#include "glib_main_loop.h"

#include <chrono>
#include <memory>

namespace lw::gtk {

namespace {

using Fn = std::function<void()>;

gboolean runOnce(gpointer data) {
  (*static_cast<Fn*>(data))();
  return G_SOURCE_REMOVE;
}

void destroyFn(gpointer data) { delete static_cast<Fn*>(data); }

void runWork(gpointer data, gpointer) {
  std::unique_ptr<Fn> work(static_cast<Fn*>(data));
  (*work)();
}

}  // namespace

GlibMainLoop::GlibMainLoop() : pool_(g_thread_pool_new(runWork, nullptr, 8, FALSE, nullptr)) {
  setMainLoop(this);
}

GlibMainLoop::~GlibMainLoop() {
  g_thread_pool_free(pool_, FALSE, TRUE);
  setMainLoop(nullptr);
}

void GlibMainLoop::post(Fn fn) {
  // Always deferred, even on the main thread, so a post never re-enters its caller.
  g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, new Fn(std::move(fn)), destroyFn);
}

void GlibMainLoop::postAfter(Clock::duration delay, Fn fn) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  // GLib timeouts run on the monotonic clock.
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms < 0 ? 0 : ms), runOnce, new Fn(std::move(fn)),
                     destroyFn);
}

void GlibMainLoop::runInBackground(Fn work) { g_thread_pool_push(pool_, new Fn(std::move(work)), nullptr); }

}  // namespace lw::gtk
