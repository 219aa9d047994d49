// The key through which the shell's scaffold is found: `NestedAppBar` opens the drawer through it,
// the window's close handling asks whether the shell is on screen. The root view owns the key;
// the scaffold attaches itself (as a `ScaffoldDrawer`) while it exists and tells the key when its
// layout changes. Main thread only.
#pragma once

#include <sigc++/signal.h>

namespace app::core::navigation {

// What a page's app bar needs of the shell's scaffold: whether it shows a drawer, and opening it.
class ScaffoldDrawer {
 public:
  virtual ~ScaffoldDrawer() = default;
  virtual bool hasDrawer() const = 0;
  virtual void openDrawer() = 0;
};

class ScaffoldStateKey {
 public:
  // The scaffold that currently exists, or nullptr.
  ScaffoldDrawer* currentState() const { return current_; }
  bool isMounted() const { return current_ != nullptr; }
  // Fires when a scaffold attaches or detaches, or the attached one changes its layout.
  sigc::signal<void()>& signalChanged() { return changed_; }

  // Called by the scaffold as it comes into being and goes.
  void attach(ScaffoldDrawer* scaffold) {
    current_ = scaffold;
    changed_.emit();
  }
  void detach(ScaffoldDrawer* scaffold) {
    if (current_ != scaffold) return;
    current_ = nullptr;
    changed_.emit();
  }

 private:
  ScaffoldDrawer* current_ = nullptr;
  sigc::signal<void()> changed_;
};

struct RootScaffold {
  ScaffoldStateKey stateKey;
};

}  // namespace app::core::navigation
