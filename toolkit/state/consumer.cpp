#include "toolkit/state/consumer.h"

#include "toolkit/async/main_loop.h"

namespace tk::state {

Consumer::Consumer(tk::state::Container& container, Build build)
    : container_(container), build_(std::move(build)) {
  rebuild();
}

Consumer::~Consumer() {
  // Drop subscriptions before the members they point into go away.
  subs_.clear();
}

void Consumer::scheduleRebuild() {
  if (rebuildQueued_) return;
  rebuildQueued_ = true;
  auto alive = scope_.lifetime();
  post([this, alive] {
    if (alive.expired()) return;  // the widget was destroyed meanwhile
    rebuildQueued_ = false;
    rebuild();
  });
}

void Consumer::rebuild() {
  // New subscriptions replace the old ones; an auto-dispose provider watched again in this
  // build survives, since its disposal waits at least for the next main-loop turn.
  std::vector<Subscription> old = std::move(subs_);
  subs_.clear();
  watched_.clear();
  Gtk::Widget* child = build_(watcher_);
  ++builds_;
  old.clear();
  if (get_child()) remove();  // a managed child is destroyed here
  if (child) {
    add(*Gtk::manage(child));
    child->show();
  }
}

}  // namespace tk::state
