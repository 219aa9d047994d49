// The pattern of the chooser tiles: a list row with a leading icon, a title and a subtitle.
// Activating it opens a `ChoiceDialog` titled with the tile's title; when a value comes back the
// tile writes it (and waits for the write), when none comes back nothing is written. A failed
// write is logged; the tile then shows whatever its source holds. Main loop thread only.
#pragma once

#include <gtkmm.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "app/core/logger/logger.h"
#include "app/features/common/view/choice_dialog.h"

namespace app::features::common {

class ChooserTile : public Gtk::Button, public core::logger::PresLogger {
 public:
  struct Model {
    std::function<std::string()> title;
    std::function<std::string()> subtitle;
    std::function<std::vector<std::string>()> labels;
    std::function<int()> selected;
    std::function<std::expected<void, std::string>(int index)> write;
  };

  ChooserTile(const std::string& iconName, Model model);
  ~ChooserTile() override;

  // Re-reads the texts (after a change of the value or of the language).
  void refresh();
  // Opens the chooser, as activating the row does; answers the open dialog.
  ChoiceDialog* openChooser();
  // The dialog currently open, if any.
  ChoiceDialog* openDialog() const { return dialog_; }

  const Gtk::Label& titleLabel() const { return title_; }
  const Gtk::Label& subtitleLabel() const { return subtitle_; }

 protected:
  void on_clicked() override;

 private:
  void chosen(std::optional<int> index);

  Model model_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 16};
  Gtk::Image icon_;
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label title_;
  Gtk::Label subtitle_;
  ChoiceDialog* dialog_ = nullptr;
};

}  // namespace app::features::common
