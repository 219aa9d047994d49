/*
 * Builds a clickable row from the callbacks in `Model` and runs at most one chooser dialog for it.
 * A click opens the dialog with the labels and selection read at that moment; the answer comes
 * back through `chosen`, which writes the value and re-reads the texts. `dialog_` is set from
 * opening until that answer.
 */
#include "app/features/common/view/chooser_tile.h"

#include "app/core/widgets/drawable_text.h"

namespace app::features::common {

ChooserTile::ChooserTile(const std::string& iconName, Model model) : model_(std::move(model)) {
  set_relief(Gtk::RELIEF_NONE);
  get_style_context()->add_class("vex-list-tile");
  icon_.set_from_icon_name(iconName, Gtk::ICON_SIZE_LARGE_TOOLBAR);
  title_.set_xalign(0);
  subtitle_.set_xalign(0);
  subtitle_.get_style_context()->add_class("dim-label");
  texts_.pack_start(title_, Gtk::PACK_SHRINK);
  texts_.pack_start(subtitle_, Gtk::PACK_SHRINK);
  row_.pack_start(icon_, Gtk::PACK_SHRINK);
  row_.pack_start(texts_, Gtk::PACK_EXPAND_WIDGET);
  row_.property_margin() = 4;
  add(row_);
  show_all_children();
  refresh();
}

ChooserTile::~ChooserTile() {
  // The dialog may outlive the tile; its answer then goes nowhere.
  if (dialog_ != nullptr) dialog_->dismiss();
}

void ChooserTile::refresh() {
  title_.set_text(model_.title());
  subtitle_.set_text(core::widgets::drawableText(subtitle_, model_.subtitle()));
}

void ChooserTile::on_clicked() { openChooser(); }

ChoiceDialog* ChooserTile::openChooser() {
  if (dialog_ != nullptr) return dialog_;
  dialog_ = ChoiceDialog::open(this, model_.title(), model_.labels(), model_.selected(),
                               [this](std::optional<int> index) { chosen(index); });
  return dialog_;
}

void ChooserTile::chosen(std::optional<int> index) {
  // Cleared before anything else, on a dismissal too, so the next click opens a new dialog instead
  // of returning the one that is closing.
  dialog_ = nullptr;
  if (!index) return;
  if (auto written = model_.write(*index); !written) {
    loggy().error("could not store the choice: " + written.error());
  }
  refresh();
}

}  // namespace app::features::common
