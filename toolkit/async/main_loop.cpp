#include "toolkit/async/main_loop.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace tk {
namespace {

// One FIFO for all posted work, drained by a single idle source. A GLib idle source per call
// would also work, but a queue makes the ordering guarantee explicit and cheap.
struct MainQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  bool sourceAttached = false;
};

MainQueue& queue() {
  // Never destroyed: worker threads may still post while static destructors run.
  static auto* q = new MainQueue;
  return *q;
}

gboolean drainQueue(gpointer) {
  MainQueue& q = queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q.mutex);
    batch.swap(q.items);
  }
  // Only the batch present on entry runs now; work posted meanwhile runs on the next dispatch,
  // so a function that keeps re-posting itself cannot starve other sources.
  for (auto& fn : batch) fn();
  std::lock_guard lock(q.mutex);
  if (q.items.empty()) {
    q.sourceAttached = false;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void post(std::function<void()> fn) {
  MainQueue& q = queue();
  std::lock_guard lock(q.mutex);
  q.items.push_back(std::move(fn));
  if (!q.sourceAttached) {
    q.sourceAttached = true;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drainQueue, nullptr, nullptr);
    g_source_attach(source, g_main_context_default());  // wakes the context when blocked
    g_source_unref(source);
  }
}

void drainMainLoop() {
  GMainContext* ctx = g_main_context_default();
  // Bounded so that a source that is always ready (a busy widget) cannot hang the caller.
  for (int i = 0; i < 100000 && g_main_context_pending(ctx); ++i) {
    g_main_context_iteration(ctx, FALSE);
  }
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds guard) {
  GMainContext* ctx = g_main_context_default();
  bool expired = false;
  guint guardId = g_timeout_add_full(
      G_PRIORITY_LOW, static_cast<guint>(guard.count()),
      [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  guint pollId = g_timeout_add_full(
      G_PRIORITY_LOW, 5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  while (!done() && !expired) g_main_context_iteration(ctx, TRUE);
  g_source_remove(pollId);
  if (!expired) g_source_remove(guardId);
  return done();
}

}  // namespace tk
