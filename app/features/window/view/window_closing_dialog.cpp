#include "app/features/window/view/window_closing_dialog.h"

#include <pangomm/attrlist.h>

#include "app/core/localization/translated_text.h"

namespace app::features::window {

WindowClosingDialog::WindowClosingDialog(Gtk::Window* parent, TranslationsSource texts)
    : Gtk::MessageDialog("", false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_NONE, true),
      texts_(std::move(texts)) {
  if (parent != nullptr) {
    set_transient_for(*parent);
  }
  add_button("", kExit);
  add_button("", kHide)->get_style_context()->add_class("suggested-action");
  set_default_response(kHide);

  Pango::AttrList attributes;
  auto size = Pango::Attribute::create_attr_size_absolute(16 * PANGO_SCALE);
  attributes.insert(size);
  rememberLabel_.set_attributes(attributes);
  rowBox_.pack_start(remember_, Gtk::PACK_SHRINK);
  rowBox_.pack_start(rememberLabel_, Gtk::PACK_SHRINK);
  row_.set_visible_window(false);
  row_.add(rowBox_);
  // The whole row toggles the flag; the tick box handles its own clicks.
  row_.add_events(Gdk::BUTTON_RELEASE_MASK);
  row_.signal_button_release_event().connect([this](GdkEventButton* event) {
    if (event->button != 1) return false;
    remember_.set_active(!remember_.get_active());
    return true;
  });
  get_message_area()->pack_start(row_, Gtk::PACK_SHRINK);
  row_.show_all();

  relabel();
  if (texts_.changes != nullptr) {
    localeListener_ =
        texts_.changes->addListener([this](core::localization::AppLocale) { relabel(); });
  }
}

WindowClosingDialog::~WindowClosingDialog() {
  if (texts_.changes != nullptr && localeListener_ >= 0) {
    texts_.changes->removeListener(localeListener_);
  }
}

void WindowClosingDialog::relabel() {
  const auto& t = texts_.current();
  set_message(core::localization::translatedText(t, "window.alertMessage"));
  rememberLabel_.set_text(core::localization::translatedText(t, "window.remember"));
  // The tick box's text sits beside it, outside the box: screen readers get it as its name.
  remember_.get_accessible()->set_name(rememberLabel_.get_text());
  if (auto* exit = get_widget_for_response(kExit)) {
    static_cast<Gtk::Button*>(exit)->set_label(
        core::localization::translatedText(t, "window.close"));
  }
  if (auto* hide = get_widget_for_response(kHide)) {
    static_cast<Gtk::Button*>(hide)->set_label(
        core::localization::translatedText(t, "window.hide"));
  }
}

GtkClosingDialogPresenter::GtkClosingDialogPresenter(std::function<Gtk::Window*()> parent,
                                                     WindowNotifier& window,
                                                     ActionAtCloseNotifier& actionAtClose,
                                                     TranslationsSource texts)
    : parent_(std::move(parent)),
      window_(window),
      actionAtClose_(actionAtClose),
      texts_(std::move(texts)) {}

GtkClosingDialogPresenter::~GtkClosingDialogPresenter() = default;

tk::Future<void> GtkClosingDialogPresenter::show() {
  tk::Promise<void> done;
  dialog_ = std::make_unique<WindowClosingDialog>(parent_ ? parent_() : nullptr, texts_);
  dialog_->signal_response().connect([this, done](int response) {
    WindowClosingChoice choice(window_, actionAtClose_);
    choice.setRemember(dialog_->remember());
    auto closeDialog = [this] { dialog_->hide(); };
    if (response == WindowClosingDialog::kExit) {
      choice.exit(closeDialog);
      finish(done);
    } else if (response == WindowClosingDialog::kHide) {
      choice.hide(closeDialog).whenComplete([this, done] { finish(done); });
    } else {
      // Dismissed: nothing changes and the window stays.
      closeDialog();
      finish(done);
    }
  });
  dialog_->present();
  return done.future();
}

void GtkClosingDialogPresenter::finish(const tk::Promise<void>& done) {
  // Not deleted inside its own signal: the dialog goes once GTK is done with the response.
  if (dialog_) {
    auto* gone = dialog_.release();
    tk::post([gone] { delete gone; });
  }
  done.setValue();
}

}  // namespace app::features::window
