// The quick-settings sheet: a transparent layer over the whole sheet (a tap on it closes the
// sheet) and above it, centred, a card at most 420 wide with the four service modes as a radio
// group (each titled by its short label and described under it) with the stored "service-mode"
// selected. Choosing a mode writes it and then closes the sheet. Under the modes, a row "All
// Config Options" opens the options page (when given `openAllOptions`). The container must
// outlive the sheet. Main loop thread only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/features/config_option/model/quick_settings_model.h"
#include "toolkit/async/stream.h"
#include "toolkit/state/container.h"

namespace app::features::config_option {

class QuickSettingsModal : public Gtk::EventBox {
 public:
  static constexpr int kMaxWidth = 420;

  QuickSettingsModal(tk::state::Container& container, const core::localization::Translations& t,
                     std::function<void()> close, std::function<void()> openAllOptions = {});

  // One radio per service mode, in enum order.
  const std::vector<Gtk::RadioButton*>& rows() const { return rows_; }
  // The row that opens the options page; none without `openAllOptions`.
  Gtk::Button* allOptionsRow() { return allOptions_; }
  Gtk::Widget& card() { return card_; }

 protected:
  bool on_button_press_event(GdkEventButton* event) override;

 private:
  // The card: at most `kMaxWidth` wide; a tap on it stays with it.
  class Card final : public Gtk::EventBox {
   protected:
    void get_preferred_width_vfunc(int& minimum, int& natural) const override;
    bool on_button_press_event(GdkEventButton*) override { return true; }
  };
  void buildModeRows(const std::vector<ServiceModeRowModel>& modes);
  void buildAllOptionsRow(const std::string& text, std::function<void()> openAllOptions);
  void modeToggled(const Gtk::RadioButton& row, singbox::ServiceMode mode);
  void showSelected();
  void close();

  tk::state::Container& container_;
  std::function<void()> close_;
  Card card_;
  Gtk::Frame frame_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 4};
  std::vector<Gtk::RadioButton*> rows_;
  Gtk::Button* allOptions_ = nullptr;
  tk::Subscription subscription_;
  bool syncing_ = false;
};

}  // namespace app::features::config_option
