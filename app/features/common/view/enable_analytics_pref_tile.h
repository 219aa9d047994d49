// The crash-report switch row: a leading icon, the title and a small subtitle, and a switch that
// shows the controller's state. Toggling switches the controller the other way from what it shows
// (whatever the switch itself reports), after which the switch follows the controller. The
// controller and `texts` must outlive the tile. Main loop thread only.
#pragma once

#include <gtkmm.h>

#include "app/core/analytics/analytics_controller.h"
#include "app/core/logger/logger.h"
#include "app/features/common/view/general_pref_tiles.h"

namespace app::features::common {

class EnableAnalyticsPrefTile : public Gtk::Box, public core::logger::PresLogger {
 public:
  EnableAnalyticsPrefTile(core::analytics::AnalyticsController& analytics, TileTexts texts);
  ~EnableAnalyticsPrefTile() override;

  // What a click on the switch does.
  void toggle();
  void refresh();

  Gtk::Switch& toggleSwitch() { return switch_; }
  const Gtk::Label& titleLabel() const { return title_; }
  const Gtk::Label& subtitleLabel() const { return subtitle_; }

 private:
  bool shownValue() const;
  void show(bool on);

  core::analytics::AnalyticsController& analytics_;
  TileTexts texts_;
  int languageListener_;
  bool syncing_ = false;
  Gtk::Image icon_;
  Gtk::Box texts_box_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label title_;
  Gtk::Label subtitle_;
  Gtk::Switch switch_;
};

}  // namespace app::features::common
