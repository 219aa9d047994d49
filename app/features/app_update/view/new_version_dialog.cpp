#include "app/features/app_update/view/new_version_dialog.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>

#include "app/core/widgets/dialog_lifetime.h"
#include "app/utils/uri.h"

namespace app::features::app_update {
namespace {

// The one dialog on screen (the process-wide key).
NewVersionDialog* gOpen = nullptr;

}  // namespace

bool isWebAddress(std::string_view url) {
  auto uri = utils::parseUri(url);
  if (!uri || !uri->hasAuthority() || uri->host->empty()) return false;
  return uri->scheme == "http" || uri->scheme == "https";
}

NewVersionDialog* NewVersionDialog::current() { return gOpen; }

tk::Future<void> NewVersionDialog::show(Gtk::Window* parent,
                                        const core::localization::Translations& t, Options options,
                                        Actions actions) {
  if (gOpen != nullptr) {
    gOpen->loggy().warning("new version dialog is already open");
    return tk::makeReadyFuture();
  }
  auto* dialog = new NewVersionDialog(parent, t, std::move(options), std::move(actions));
  gOpen = dialog;
  auto closed = dialog->closed_.future();
  dialog->Gtk::Dialog::show();
  return closed;
}

NewVersionDialog::NewVersionDialog(Gtk::Window* parent, const core::localization::Translations& t,
                                   Options options, Actions actions)
    : Gtk::Dialog(t.appUpdate().dialogTitle(), true),
      options_(std::move(options)),
      actions_(std::move(actions)) {
  set_name("new-version-dialog");
  if (parent != nullptr) set_transient_for(*parent);
  set_resizable(false);
  set_deletable(options_.canDefer);
  Gtk::Box* content = get_content_area();
  content->set_spacing(12);
  content->property_margin() = 16;
  message_.set_text(t.appUpdate().updateMsg());
  message_.set_line_wrap(true);
  message_.set_max_width_chars(48);
  message_.set_xalign(0);
  versions_.set_text(t.appUpdate().currentVersionLbl() + ": " + options_.currentVersion + "\n" +
                     t.appUpdate().newVersionLbl() + ": " + options_.versionInfo->identity());
  versions_.set_xalign(0);
  versions_.set_selectable(true);
  content->pack_start(message_, Gtk::PACK_SHRINK);
  content->pack_start(versions_, Gtk::PACK_SHRINK);

  Gtk::ButtonBox* buttons = get_action_area();
  auto button = [buttons](const std::string& label, const char* name) {
    auto* b = Gtk::make_managed<Gtk::Button>(label);
    b->set_name(name);
    buttons->pack_start(*b, Gtk::PACK_SHRINK);
    return b;
  };
  if (options_.canIgnore) {
    ignore_ = button(t.appUpdate().ignoreBtnTxt(), "update-ignore-button");
    ignore_->signal_clicked().connect([this] { decide(actions_.ignore); });
  }
  if (options_.canDefer) {
    later_ = button(t.appUpdate().laterBtnTxt(), "update-later-button");
    later_->signal_clicked().connect([this] { decide(actions_.defer); });
  }
  update_ = button(t.appUpdate().updateNowBtnTxt(), "update-now-button");
  update_->get_style_context()->add_class("suggested-action");
  update_->signal_clicked().connect([this] {
    const auto& action = options_.versionInfo->action;
    if (!action) return;
    if (!isWebAddress(action->url)) {
      loggy().warning("update address is not a web address, not opened");
      return;
    }
    if (actions_.open) actions_.open(action->url);
  });
  // Escape and the window's close button act only on a dismissible dialog.
  signal_response().connect([this](int response) {
    if (response == Gtk::RESPONSE_DELETE_EVENT && options_.canDefer) close();
  });
  content->show_all();
  buttons->show_all();
}

NewVersionDialog::~NewVersionDialog() {
  scope_.close();
  if (gOpen == this) gOpen = nullptr;
}

bool NewVersionDialog::on_delete_event(GdkEventAny*) {
  if (options_.canDefer) close();
  return true;  // never destroyed by GTK: `close` deletes it
}

void NewVersionDialog::decide(
    const std::function<tk::Future<void>(std::shared_ptr<const OfficialUpdateChannel>)>& f) {
  if (busy_ || done_) return;
  busy_ = true;
  auto alive = scope_.lifetime();
  auto after = [this, alive] {
    if (alive.expired()) return;
    busy_ = false;
    close();
  };
  if (!f) {
    after();
    return;
  }
  f(options_.versionInfo).then([after] { after(); }).catchError([after](std::exception_ptr) {
    after();
  });
}

void NewVersionDialog::close() {
  if (done_) return;
  done_ = true;
  scope_.close();
  if (gOpen == this) gOpen = nullptr;
  auto closed = closed_;
  core::widgets::deleteLater(this);
  closed.setValue();
}

}  // namespace app::features::app_update
