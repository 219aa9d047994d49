#include "app/features/common/view/choice_dialog.h"

#include "app/core/widgets/dialog_lifetime.h"
#include "app/core/widgets/drawable_text.h"

namespace app::features::common {

ChoiceDialog* ChoiceDialog::open(Gtk::Window* parent, const std::string& title,
                                 const std::vector<std::string>& labels, int selected, Done done) {
  auto* dialog = new ChoiceDialog(parent, title, labels, selected, std::move(done));
  dialog->show();
  return dialog;
}

ChoiceDialog::ChoiceDialog(Gtk::Window* parent, const std::string& title,
                           const std::vector<std::string>& labels, int selected, Done done)
    : Gtk::Dialog(title, true), done_(std::move(done)) {
  if (parent != nullptr) set_transient_for(*parent);
  set_resizable(false);
  Gtk::Box* content = get_content_area();
  content->property_margin() = 12;
  content->set_spacing(4);
  Gtk::RadioButton::Group group;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto* row = Gtk::make_managed<Gtk::RadioButton>(
        group, core::widgets::drawableText(*content, labels[i]));
    row->set_active(static_cast<int>(i) == selected);
    rows_.push_back(row);
    content->pack_start(*row, Gtk::PACK_SHRINK);
  }
  // Connected after the rows are set up, so the initial selection answers nothing. A click on a
  // row also deactivates the previous one, which reports a click of its own: only the row that
  // is active afterwards answers.
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    Gtk::RadioButton* row = rows_[i];
    row->signal_clicked().connect([this, row, i] {
      if (row->get_active()) finish(static_cast<int>(i));
    });
  }
  signal_response().connect([this](int) { finish(std::nullopt); });
  content->show_all();
}

void ChoiceDialog::finish(std::optional<int> chosen) {
  if (!done_) return;
  Done done = std::move(done_);
  done_ = nullptr;
  core::widgets::deleteLater(this);
  done(chosen);
}

}  // namespace app::features::common
