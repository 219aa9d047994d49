// The modal purchase dialog over one `PurchaseFlow`: the fixed title "Processing order…", a
// spinner while the flow runs, its status message, the order id (selectable), the QR code of the
// payment address when the payment type asks for one, "Open payment page" otherwise, and Close.
// It closes by itself 3 s after a success. `done` is called once, when it has closed, with the
// result it was closed with (none while the flow was still running); the dialog then deletes
// itself. Main thread only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>

#include <functional>
#include <memory>
#include <optional>

#include "app/features/product/notifier/purchase_flow.h"

namespace app::features::product {

class PurchaseDialog final : public Gtk::Dialog {
 public:
  using Done = std::function<void(std::optional<PurchaseDialogResult>)>;
  // Opens the dialog over `flow` (already started or not) and returns it (owned by itself).
  static PurchaseDialog* open(Gtk::Window* parent, std::shared_ptr<PurchaseFlow> flow,
                              const core::localization::Translations& t, Done done);

  PurchaseFlow& flow() { return *flow_; }
  Gtk::Label& message() { return message_; }
  bool spinning() const { return spinner_.get_visible(); }
  bool showsQr() const { return qrSlot_.get_visible(); }
  bool showsOpenButton() const { return openPayment_.get_visible(); }
  // Closes as the Close button does.
  void closeNow() { finish(flow_->result()); }

 private:
  PurchaseDialog(Gtk::Window* parent, std::shared_ptr<PurchaseFlow> flow,
                 const core::localization::Translations& t, Done done);
  void render();
  void finish(std::optional<PurchaseDialogResult> result);

  std::shared_ptr<PurchaseFlow> flow_;
  Done done_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Spinner spinner_;
  Gtk::Label message_, orderId_;
  Gtk::Box qrSlot_{Gtk::ORIENTATION_VERTICAL};
  std::string qrFor_;
  Gtk::Button openPayment_;
  const core::localization::Translations& t_;
  bool finished_ = false;
};

}  // namespace app::features::product
