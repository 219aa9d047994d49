/*
 * Shows the status of a PurchaseFlow in a modal dialog and hands its outcome to a callback. The
 * flow drives it: render() redraws the widgets from the flow's status whenever onChange fires. The
 * Close response and the flow's onAutoClose both end in finish(), which detaches from the flow,
 * schedules the dialog's deletion and then runs the callback.
 */
#include "app/features/product/view/purchase_dialog.h"

#include <glib/gi18n.h>
#include <glibmm/main.h>
#include <gtkmm/image.h>

#include "app/core/notification/user_messages.h"
#include "app/core/widgets/dialog_lifetime.h"
#include "app/features/auth/data/client_api_envelope.h"
#include "app/features/common/view/qr_code_dialog.h"
#include "base/text.h"

namespace app::features::product {

// finish() has the dialog deleted, so the returned pointer must be dropped when done runs. The
// call returns without waiting for an answer. dialogBuilt() comes after the constructor, when the
// flow's callbacks are already in place.
PurchaseDialog* PurchaseDialog::open(Gtk::Window* parent, std::shared_ptr<PurchaseFlow> flow,
                                     const core::localization::Translations& t, Done done) {
  auto* dialog = new PurchaseDialog(parent, std::move(flow), t, std::move(done));
  dialog->show();
  dialog->flow_->dialogBuilt();
  return dialog;
}

PurchaseDialog::PurchaseDialog(Gtk::Window* parent, std::shared_ptr<PurchaseFlow> flow,
                               const core::localization::Translations& t, Done done)
    : Gtk::Dialog(t.store().purchaseProcessing(), true),
      flow_(std::move(flow)),
      done_(std::move(done)),
      t_(t) {
  set_name("purchase-dialog");
  if (parent != nullptr) set_transient_for(*parent);
  set_position(Gtk::WIN_POS_CENTER_ON_PARENT);
  set_resizable(false);
  // Only Close ends it; Escape and the window's close do the same as Close.
  column_.set_size_request(320, -1);
  column_.property_margin() = 16;
  spinner_.set_size_request(32, 32);
  // Keeps the show_all() below from revealing the spinner; render() decides whether it is seen.
  spinner_.set_no_show_all(true);
  message_.set_line_wrap(true);
  message_.set_justify(Gtk::JUSTIFY_CENTER);
  message_.set_max_width_chars(40);
  orderId_.set_selectable(true);
  orderId_.set_no_show_all(true);
  qrSlot_.set_size_request(-1, 200);
  qrSlot_.set_no_show_all(true);
  openPayment_.set_label(t.store().openPayment());
  openPayment_.set_name("purchase-open-payment");
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("web-browser-symbolic", Gtk::ICON_SIZE_BUTTON);
  openPayment_.set_image(*icon);
  openPayment_.set_always_show_image(true);
  openPayment_.set_relief(Gtk::RELIEF_NONE);
  openPayment_.set_halign(Gtk::ALIGN_CENTER);
  openPayment_.set_no_show_all(true);
  openPayment_.signal_clicked().connect([this] {
    if (!flow_->openPayment()) {
      core::notification::CustomToast::error(t_.store().paymentMethodsUnavailable()).show();
    }
  });
  column_.pack_start(spinner_, Gtk::PACK_SHRINK);
  column_.pack_start(message_, Gtk::PACK_SHRINK);
  column_.pack_start(orderId_, Gtk::PACK_SHRINK);
  column_.pack_start(qrSlot_, Gtk::PACK_SHRINK);
  column_.pack_start(openPayment_, Gtk::PACK_SHRINK);
  get_content_area()->pack_start(column_, Gtk::PACK_EXPAND_WIDGET);
  // The toolkit's own localized close label.
  add_button(g_dgettext("gtk30", "_Close"), Gtk::RESPONSE_CLOSE);
  get_content_area()->show_all();
  // The response code is ignored. The result is read from the flow at this moment, so a success
  // closed by hand before the automatic close still counts as one.
  signal_response().connect([this](int) { finish(flow_->result()); });

  flow_->onChange = [this] { render(); };
  flow_->onAutoClose = [this](const PurchaseDialogResult& r) { finish(r); };
  // Draws what the flow already reached before its callbacks were set, since the page starts it
  // first.
  render();
}

void PurchaseDialog::render() {
  const auto& s = flow_->status();
  spinner_.set_visible(s.showSpinner);
  if (s.showSpinner) {
    spinner_.start();
  } else {
    spinner_.stop();
  }
  message_.set_text(s.message);
  if (s.orderId && !s.orderId->empty()) {
    orderId_.set_text(t_.store().orderId(*s.orderId));
    orderId_.show();
  } else {
    orderId_.hide();
  }
  const std::string url(base::trim(s.paymentUrl.value_or("")));
  if (s.showQr && !url.empty()) {
    // qrFor_ holds the address of the code already built, so repeated renders with the same
    // address do not build it again.
    if (qrFor_ != url) {
      for (auto* child : qrSlot_.get_children()) qrSlot_.remove(*child);
      auto* code = common::makeQrCodeView(url, 180);
      code->set_halign(Gtk::ALIGN_CENTER);
      code->set_valign(Gtk::ALIGN_CENTER);
      qrSlot_.pack_start(*code, Gtk::PACK_EXPAND_WIDGET);
      qrFor_ = url;
    }
    qrSlot_.show_all();
  } else {
    qrSlot_.hide();
  }
  openPayment_.set_visible(flow_->showOpenButton());
}

void PurchaseDialog::finish(std::optional<PurchaseDialogResult> result) {
  // Only the first end counts, so done runs at most once even if Close and the automatic close
  // meet.
  if (finished_) return;
  finished_ = true;
  flow_->close();
  // Both callbacks hold a bare pointer to this dialog, and the flow is shared and may outlive it.
  flow_->onChange = nullptr;
  flow_->onAutoClose = nullptr;
  // Moved to a local so that the call does not depend on the dialog's members once its deletion is
  // scheduled.
  auto done = std::move(done_);
  core::widgets::deleteLater(this);
  if (done) done(std::move(result));
}

}  // namespace app::features::product
