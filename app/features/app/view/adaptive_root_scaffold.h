// The adaptive navigation shell: the current page with the destinations beside it, laid out by the
// scaffold's width (which is the window's): below 600 px a drawer that the app bar's drawer
// button opens, from 600 px a compact rail of icons, from 840 px an extended rail with labels.
// Rails and drawer end with the version label when one is set. A change of width band fades the
// page out and in over one second (unless the desktop turns animations off).
//
// The scaffold does not own the page it shows; the page must outlive it or be replaced first.
// Main thread only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/navigation/root_scaffold.h"
#include "app/features/app/model/navigation_layout.h"

namespace app::features::app {

struct Destination {
  std::string label;
  std::string iconName;  // a name of the desktop's icon theme
};

class AdaptiveRootScaffold : public Gtk::Overlay, public core::navigation::ScaffoldDrawer {
 public:
  // Attaches to `key` (may be null) for as long as the scaffold exists.
  explicit AdaptiveRootScaffold(core::navigation::ScaffoldStateKey* key = nullptr);
  ~AdaptiveRootScaffold() override;

  void setDestinations(std::vector<Destination> destinations);
  void setDrawerDestinationRange(DestinationRange range);
  void setSelectedIndex(std::size_t index);
  void setVersionLabel(std::optional<std::string> label);
  // Called with the index of the destination the user picks.
  void setOnSelectedIndexChange(std::function<void(std::size_t)> callback);
  // Shows `page` as the body (nullptr: nothing).
  void setBody(Gtk::Widget* page);

  // The layout shown; a new width's layout is taken on the next turn of the main loop.
  NavigationLayout layout() const { return layout_; }
  // The drawer exists exactly in the narrow band.
  bool hasDrawer() const override { return layout_ == NavigationLayout::drawer; }
  bool isDrawerOpen() const { return drawerOpen_; }
  void openDrawer() override;
  void closeDrawer();

  // The widgets of the navigation, for tests and screenshots.
  Gtk::Widget& rail() { return railScroll_; }
  Gtk::Widget& drawer() { return drawerPanel_; }
  // Activates the destination at `index` as a click would (in the rail, or in the open drawer).
  bool activateDestination(std::size_t index);

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;
  // Without the rail's width: the narrowest layout (the drawer's) sets how narrow the window may
  // get, or a window showing the rail could never be made narrow enough to lose it.
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;

 private:
  void applyLayout(NavigationLayout layout, bool animate);
  void rebuildNavigation();
  void fillRail(Gtk::Box& box, bool extended, std::optional<std::size_t> selected,
                std::function<void(std::size_t)> pick, std::size_t from,
                std::optional<std::size_t> to);
  void startFade();

  core::navigation::ScaffoldStateKey* key_;
  std::vector<Destination> destinations_;
  DestinationRange drawerRange_;
  std::size_t selected_ = 0;
  std::optional<std::string> versionLabel_;
  std::function<void(std::size_t)> onSelect_;

  NavigationLayout layout_ = NavigationLayout::extendedRail;  // the one shown
  NavigationLayout wanted_ = NavigationLayout::extendedRail;  // the one of the last width
  bool layoutKnown_ = false;                                  // a width was allocated
  bool applied_ = false;                                      // a layout was shown
  bool drawerOpen_ = false;
  int width_ = 0;

  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::ScrolledWindow railScroll_;
  Gtk::Box railBox_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box bodyHolder_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Widget* body_ = nullptr;
  Gtk::EventBox scrim_;
  Gtk::Box drawerPanel_{Gtk::ORIENTATION_VERTICAL};
  Gtk::ScrolledWindow drawerScroll_;
  Gtk::Box drawerBox_{Gtk::ORIENTATION_VERTICAL};
  guint fadeTick_ = 0;
  gint64 fadeStart_ = 0;
};

}  // namespace app::features::app
