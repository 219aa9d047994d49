// The store screen ("/store", "Purchase Center"): the catalog of the signed-in account as a grid
// of plan cards (1 column below 280 px, 2 below 560 px, else 4; fewer where a card would be
// narrower than its natural width), the payment method chips, and a purchase of a card's plan in
// the purchase dialog. Without a session it offers the sign-in; an unsupported client or an HTTP
// failure also offers the web purchase page. The refresh button (`refreshButton`, placed in the
// app bar by the shell) reloads the catalog while the previous content stays.
//
// The catalog comes from `loadStoreCatalog` (a session check, then the repository's catalog,
// which may answer from its 8 s cache); it is asked for again when the signed-in state flips.
// Main thread only; the notifier, the repository, the translations and the clock must outlive
// the page.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/features/auth/notifier/client_auth_notifier.h"
#include "app/features/product/model/product_store_model.h"
#include "app/features/product/view/purchase_dialog.h"
#include "toolkit/async/task_scope.h"

namespace app::features::product {

class ProductStorePage final : public Gtk::Box {
 public:
  struct Actions {
    std::function<void()> openLogin;                     // pushes the login screen
    std::function<bool(const std::string& url)> launch;  // opens a web address
    std::string webHost;
  };
  ProductStorePage(auth::ClientAuthNotifier& auth, ProductRepository& repository,
                   const core::localization::Translations& t, Actions actions,
                   tk::Clock& clock = tk::Clock::system());
  ~ProductStorePage() override;

  // The app bar's refresh button (a managed widget, handed over once).
  Gtk::Button* refreshButton() { return refresh_; }
  void refresh();

  // For tests.
  bool refreshing() const { return loading_; }
  std::string bodyState() const { return body_.get_visible_child_name(); }
  int columns() const { return columns_; }
  int cardCount() const { return static_cast<int>(cards_.size()); }
  const std::optional<std::string>& selectedPayment() const { return selected_; }
  void selectPayment(const std::string& type);
  // Starts the purchase of the card at `index` (its "Buy Now").
  void buy(int index);
  PurchaseDialog* dialog() { return dialog_; }
  Gtk::Label& errorText() { return errorText_; }
  // The last message the page reported (success or error), for tests.
  const std::string& lastReport() const { return lastReport_; }

 private:
  tk::Future<void> load(bool keepContent);
  void setLoading(bool loading);
  void showCatalog(const ProductCatalog& catalog);
  void showError(const ProductFailure& failure);
  void buildContent();
  Gtk::FlowBox* paymentChips(const std::vector<PaymentChip>& shown);
  Gtk::Box* productCard(const ProductCard& shown, int index);
  void relayout(int width);
  void report(const std::string& message, bool success);

  auth::ClientAuthNotifier& auth_;
  ProductRepository& repository_;
  const core::localization::Translations& t_;
  Actions actions_;
  tk::Clock& clock_;
  Gtk::Button* refresh_ = nullptr;
  Gtk::Stack body_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Box error_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Label errorText_;
  Gtk::Box errorButtons_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::FlowBox* grid_ = nullptr;
  std::vector<Gtk::Widget*> cards_;
  std::optional<ProductCatalog> catalog_;
  std::optional<std::string> selected_;
  int columns_ = 1;
  int width_ = -1;
  int loads_ = 0;  // the number of the newest load; older answers are dropped
  bool signedIn_ = false;
  bool loading_ = false;
  PurchaseDialog* dialog_ = nullptr;
  std::string lastReport_;
  tk::Subscription changes_;
  tk::TaskScope scope_;
};

}  // namespace app::features::product
