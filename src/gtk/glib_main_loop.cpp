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

// Threads for each kind of work, in the order of Work. Page reads are bounded by the bytes in flight as
// well; a video copy is one long job per keep, so two let a second keep start while one runs. Upload
// chunks are read one at a time, on one thread of their own that stays (no thread started per chunk).
constexpr std::array<int, 4> kThreads = {4, 4, 2, 1};
constexpr std::array<bool, 4> kExclusive = {false, false, false, true};

}  // namespace

GlibMainLoop::GlibMainLoop() {
  for (std::size_t i = 0; i < pools_.size(); ++i) {
    pools_[i] = g_thread_pool_new(runWork, nullptr, kThreads[i], kExclusive[i] ? TRUE : FALSE, nullptr);
  }
  setMainLoop(this);
}

GlibMainLoop::~GlibMainLoop() {
  for (GThreadPool* pool : pools_) g_thread_pool_free(pool, FALSE, TRUE);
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

void GlibMainLoop::runInBackground(Work kind, Fn work) {
  g_thread_pool_push(pools_[static_cast<std::size_t>(kind)], new Fn(std::move(work)), nullptr);
}

}  // namespace lw::gtk
