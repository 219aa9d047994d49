// The simple dialog of a chooser tile, drawn inside the window (core/widgets/window_dialog.h): a
// title and one radio row per value, the current value selected. Choosing a row (the current one
// included) closes it with that row's index; closing it any other way (Escape, a click beside
// it) answers nothing. The answer is given once, after which the dialog goes.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/widgets/window_dialog.h"

namespace app::features::common {

class ChoiceDialog : public core::widgets::WindowDialog {
 public:
  using Done = std::function<void(std::optional<int> chosen)>;

  // Shows a new dialog over the window of `from`; answers it (valid until `done` has been called).
  static ChoiceDialog* open(Gtk::Widget* from, const std::string& title,
                            const std::vector<std::string>& labels, int selected, Done done);

  const std::vector<Gtk::RadioButton*>& rows() const { return rows_; }
  // Closes it without a choice, as Escape does.
  void dismiss() { close(); }

 private:
  ChoiceDialog(const std::string& title, const std::vector<std::string>& labels, int selected,
               Done done);

  std::vector<Gtk::RadioButton*> rows_;
  std::optional<int> chosen_;
  Done done_;
};

}  // namespace app::features::common
