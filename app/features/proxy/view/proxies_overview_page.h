// The proxies screen: the members of the first (highest-ranked) group of the running connection
// in a grid of 268-px columns, a sort menu in the app bar, and a "Test Delay" button floating over
// the grid. A tap selects a member (one selection at a time; a failed one shows an error toast).
// It draws the state of `proxiesOverviewNotifierProvider`, which it keeps alive while shown.
// Main thread only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include <memory>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/core/navigation/page_context.h"
#include "app/features/proxy/notifier/proxies_overview_notifier.h"
#include "toolkit/async/task_scope.h"
#include "toolkit/state/container.h"

namespace app::features::proxy {

class ProxyTile;

class ProxiesOverviewPage final : public Gtk::Box {
 public:
  ProxiesOverviewPage(tk::state::Container& container, const core::localization::Translations& t,
                      const core::navigation::PageContext& context);
  ~ProxiesOverviewPage() override;

  // The tiles shown now, in grid order.
  std::vector<ProxyTile*> tiles() const;
  Gtk::Button& testButton() { return test_; }
  bool selecting() const { return selecting_; }

 private:
  void render(const ProxyGroupsState& state);
  // The error icon and `title` in place of the grid.
  void showError(const std::string& title);
  void select(std::string group, std::string tag);
  void updateColumns(int width);
  Gtk::Widget* sortMenu();

  tk::state::Container& container_;
  const core::localization::Translations& t_;
  Gtk::Overlay overlay_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL};
  Gtk::FlowBox grid_;
  Gtk::Button test_;
  std::string firstGroup_;
  bool selecting_ = false;
  int columns_ = 0;
  tk::Subscription state_;
  tk::Subscription sort_;
  tk::TaskScope scope_;
};

}  // namespace app::features::proxy
