#include "app/utils/clock.h"

#include <glib.h>

namespace app::utils {

SteadyClock& SteadyClock::instance() {
  static SteadyClock clock;
  return clock;
}

namespace {

struct FireData {
  GlibTimerScheduler* owner;
  TimerScheduler::TimerId id;
  int (*fire)(void*);
};

}  // namespace

GlibTimerScheduler::~GlibTimerScheduler() {
  for (auto& [id, callback] : pending_) g_source_remove(static_cast<guint>(id));
}

int GlibTimerScheduler::fire(void* data) {
  auto* f = static_cast<FireData*>(data);
  auto it = f->owner->pending_.find(f->id);
  if (it != f->owner->pending_.end()) {
    std::function<void()> callback = std::move(it->second);
    f->owner->pending_.erase(it);
    callback();
  }
  return G_SOURCE_REMOVE;
}

TimerScheduler::TimerId GlibTimerScheduler::start(std::chrono::milliseconds delay,
                                                  std::function<void()> callback) {
  auto* data = new FireData{this, 0, &GlibTimerScheduler::fire};
  guint id = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer d) -> gboolean { return static_cast<FireData*>(d)->fire(d); }, data,
      [](gpointer d) { delete static_cast<FireData*>(d); });
  data->id = id;
  pending_[id] = std::move(callback);
  return id;
}

void GlibTimerScheduler::cancel(TimerId id) {
  if (pending_.erase(id) == 0) return;
  g_source_remove(static_cast<guint>(id));
}

}  // namespace app::utils
