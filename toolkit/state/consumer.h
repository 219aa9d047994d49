// A GTK widget whose single child is built from providers. The build function reads providers
// through `watch`; when any watched provider changes, the child is built again (once per main-loop
// turn however many changes arrive) and replaces the old one. The subscriptions belong to the
// widget: they are replaced at every build and dropped when the widget is destroyed. The
// container must outlive the widget.
#pragma once

#include <gtkmm/bin.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "toolkit/async/task_scope.h"
#include "toolkit/state/container.h"

namespace tk::state {

class Consumer : public Gtk::Bin {
 public:
  class Watcher {
   public:
    template <class P>
    const typename P::State& watch(const P& provider) {
      if (owner_.watched_.insert(&provider).second) {
        owner_.subs_.push_back(owner_.container_.listen(
            provider, [this](const auto*, const auto&) { owner_.scheduleRebuild(); }));
      }
      return owner_.container_.read(provider);
    }
    tk::state::Container& container() { return owner_.container_; }

   private:
    friend class Consumer;
    explicit Watcher(Consumer& owner) : owner_(owner) {}
    Consumer& owner_;
  };

  // `build` answers a new widget (it is managed by the Consumer) or null for no child.
  using Build = std::function<Gtk::Widget*(Watcher&)>;

  Consumer(tk::state::Container& container, Build build);
  ~Consumer() override;

  // How many times the child has been built.
  std::uint64_t builds() const { return builds_; }

 private:
  void rebuild();
  void scheduleRebuild();

  tk::state::Container& container_;
  Build build_;
  Watcher watcher_{*this};
  std::set<const void*> watched_;
  std::vector<Subscription> subs_;
  std::uint64_t builds_ = 0;
  bool rebuildQueued_ = false;
  tk::TaskScope scope_;
};

}  // namespace tk::state
