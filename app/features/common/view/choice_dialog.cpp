#include "app/features/common/view/choice_dialog.h"

#include "app/core/widgets/drawable_text.h"

namespace app::features::common {

ChoiceDialog* ChoiceDialog::open(Gtk::Widget* from, const std::string& title,
                                 const std::vector<std::string>& labels, int selected, Done done) {
  auto* dialog = Gtk::manage(new ChoiceDialog(title, labels, selected, std::move(done)));
  dialog->WindowDialog::open(from);
  return dialog;
}

ChoiceDialog::ChoiceDialog(const std::string& title, const std::vector<std::string>& labels,
                           int selected, Done done)
    : WindowDialog(title), done_(std::move(done)) {
  set_name("choice-dialog");
  Gtk::Box& content = body();
  Gtk::RadioButton::Group group;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto* row =
        Gtk::make_managed<Gtk::RadioButton>(group, core::widgets::drawableText(content, labels[i]));
    row->set_active(static_cast<int>(i) == selected);
    rows_.push_back(row);
    content.pack_start(*row, Gtk::PACK_SHRINK);
  }
  // Connected after the rows are set up, so the initial selection answers nothing. A click on a
  // row also deactivates the previous one, which reports a click of its own: only the row that
  // is active afterwards answers.
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    Gtk::RadioButton* row = rows_[i];
    row->signal_clicked().connect([this, row, i] {
      if (!row->get_active()) return;
      chosen_ = static_cast<int>(i);
      close();
    });
  }
  onClosed([this] {
    Done done = std::move(done_);
    done_ = nullptr;
    if (done) done(chosen_);
  });
}

}  // namespace app::features::common
