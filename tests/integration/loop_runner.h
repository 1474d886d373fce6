#pragma once
// Runs a task on the GLib main loop until it ends, for tests; a task that outlives its limit fails.
#include <glib.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "support/task.h"

namespace lw::testing {

template <typename T>
T runToEnd(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // On the heap: a task that is given up on may still end later and must find them alive.
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
  };
  auto out = std::make_shared<Outcome>();
  spawn([](Task<T> t, std::shared_ptr<Outcome> o) -> Task<void> {
    try {
      auto value = co_await t;
      o->value.emplace(std::move(value));
    } catch (...) {
      o->error = std::current_exception();
    }
    o->done = true;
  }(std::move(task), out));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A tick keeps the blocking iteration coming back to check the deadline.
  const guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!out->done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  if (!out->done) throw std::runtime_error("the task did not end in time");
  if (out->error) std::rethrow_exception(out->error);
  return std::move(*out->value);
}

// Runs the main loop for a while (timers, replies and background work all proceed).
inline void runFor(std::chrono::milliseconds span) {
  const auto deadline = std::chrono::steady_clock::now() + span;
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
}

}  // namespace lw::testing
