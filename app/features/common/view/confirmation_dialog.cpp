/*
 * Builds a modal question with an OK and a Cancel button and reports the outcome as one bool.
 * `showConfirmationDialog` creates the dialog on the heap and hands it to `deleteOnResponse`; the
 * response code then passes through `answerOf` to the caller's `done`. Only `RESPONSE_OK` counts
 * as true.
 */
#include "app/features/common/view/confirmation_dialog.h"

#include <glib/gi18n.h>

#include "app/core/widgets/dialog_lifetime.h"

namespace app::features::common {
namespace {

// GTK's own button labels in the user's language.
Glib::ustring gtkLabel(const char* text) { return g_dgettext("gtk30", text); }

}  // namespace

ConfirmationDialog::ConfirmationDialog(Gtk::Window* parent, const std::string& title,
                                       const std::string& message,
                                       const std::optional<std::string>& icon)
    : Gtk::Dialog(title, true), title_(title), message_(message) {
  if (parent != nullptr) set_transient_for(*parent);
  set_resizable(false);
  Gtk::Box* content = get_content_area();
  content->set_spacing(12);
  content->property_margin() = 16;
  // `hasIcon` looks at whether the image has a parent, so the image must be packed only when an
  // icon was given.
  if (icon) {
    icon_.set_from_icon_name(*icon, Gtk::ICON_SIZE_DIALOG);
    icon_.get_style_context()->add_class("vex-icon");
    content->pack_start(icon_, Gtk::PACK_SHRINK);
  }
  title_.get_style_context()->add_class("title");
  // The title is parsed as markup here, so it is escaped first; otherwise a title such as "Tom &
  // Co" would not parse.
  title_.set_markup("<b>" + Glib::Markup::escape_text(title) + "</b>");
  title_.set_xalign(0);
  message_.set_xalign(0);
  message_.set_line_wrap(true);
  message_.set_max_width_chars(48);
  content->pack_start(title_, Gtk::PACK_SHRINK);
  content->pack_start(message_, Gtk::PACK_SHRINK);
  ok_ = add_button(gtkLabel("_OK"), Gtk::RESPONSE_OK);
  cancel_ = add_button(gtkLabel("_Cancel"), Gtk::RESPONSE_CANCEL);
  content->show_all();
}

ConfirmationDialog* showConfirmationDialog(Gtk::Window* parent, const std::string& title,
                                           const std::string& message,
                                           const std::optional<std::string>& icon,
                                           std::function<void(bool)> done) {
  auto* dialog = new ConfirmationDialog(parent, title, message, icon);
  core::widgets::deleteOnResponse(dialog, [done = std::move(done)](int response) {
    // An empty `done` is allowed; the answer is then dropped.
    if (done) done(ConfirmationDialog::answerOf(response));
  });
  dialog->show();
  return dialog;
}

}  // namespace app::features::common
