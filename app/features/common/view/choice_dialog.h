// The simple dialog of a chooser tile: a title and one radio row per value, the current value
// selected. Choosing a row (the current one included) closes it with that row's index; closing
// it any other way answers nothing. The answer is given once, after which the dialog deletes
// itself.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app::features::common {

class ChoiceDialog : public Gtk::Dialog {
 public:
  using Done = std::function<void(std::optional<int> chosen)>;

  // Shows a new dialog; answers it (valid until `done` has been called).
  static ChoiceDialog* open(Gtk::Window* parent, const std::string& title,
                            const std::vector<std::string>& labels, int selected, Done done);

  const std::vector<Gtk::RadioButton*>& rows() const { return rows_; }

 private:
  ChoiceDialog(Gtk::Window* parent, const std::string& title,
               const std::vector<std::string>& labels, int selected, Done done);
  void finish(std::optional<int> chosen);

  std::vector<Gtk::RadioButton*> rows_;
  Done done_;
};

}  // namespace app::features::common
