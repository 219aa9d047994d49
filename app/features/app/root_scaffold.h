// The key through which the shell's scaffold is found: `NestedAppBar` opens the drawer through it,
// the window's close handling asks whether the shell is on screen. The root view owns the key;
// the scaffold attaches itself while it exists and tells the key when its layout changes.
// Main thread only.
#pragma once

#include <sigc++/signal.h>

namespace app::features::app {

class AdaptiveRootScaffold;

class ScaffoldStateKey {
 public:
  // The scaffold that currently exists, or nullptr.
  AdaptiveRootScaffold* currentState() const { return current_; }
  bool isMounted() const { return current_ != nullptr; }
  // Fires when a scaffold attaches or detaches, or the attached one changes its layout.
  sigc::signal<void()>& signalChanged() { return changed_; }

 private:
  friend class AdaptiveRootScaffold;
  void attach(AdaptiveRootScaffold* scaffold) {
    current_ = scaffold;
    changed_.emit();
  }
  void detach(AdaptiveRootScaffold* scaffold) {
    if (current_ != scaffold) return;
    current_ = nullptr;
    changed_.emit();
  }

  AdaptiveRootScaffold* current_ = nullptr;
  sigc::signal<void()> changed_;
};

struct RootScaffold {
  ScaffoldStateKey stateKey;
};

}  // namespace app::features::app
