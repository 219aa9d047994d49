// One purchase as the purchase dialog shows it, without any widget: creating the order, waiting
// for the payment (the payment page opened in the browser, or shown as a QR code for WeChat
// types), checking it until the service confirms, then succeeded or failed. Every failure, an
// HTTP failure included, ends in "failed" with its message, so the dialog never spins for ever.
// Only http and https payment addresses are ever opened or shown.
//
// The dialog watches `status()` through `onChange`, tells the flow when it was first built
// (`dialogBuilt`) and when it closed (`close`); after a success the flow asks the dialog to close
// 3 s after it was built (`onAutoClose`). Once closed, the flow keeps polling to its end but
// changes nothing and calls nothing. Main loop thread only; the repository and translations
// must outlive the flow, which keeps itself alive while it runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/localization/translations.h"
#include "app/features/product/data/product_repository.h"

namespace app::features::product {

struct PurchaseDialogStatus {
  std::string message;
  std::optional<std::string> paymentUrl;
  std::optional<std::string> orderId;
  std::optional<std::string> invoiceId;
  bool showSpinner = true;
  bool showQr = false;
  bool isCompleted = false;
  bool operator==(const PurchaseDialogStatus&) const = default;
};

struct PurchaseDialogResult {
  bool success = false;
  std::optional<std::string> message;
  bool operator==(const PurchaseDialogResult&) const = default;
};

inline constexpr tk::Duration kPurchaseAutoClose = std::chrono::seconds(3);

class PurchaseFlow : public std::enable_shared_from_this<PurchaseFlow>,
                     public core::logger::PresLogger {
 public:
  using Opener = std::function<bool(const std::string& url)>;

  static std::shared_ptr<PurchaseFlow> create(ProductRepository& repository,
                                              ProductPaymentMethod method, ProductItem product,
                                              const core::localization::Translations& t,
                                              Opener open, tk::Clock& clock = tk::Clock::system());

  // Runs the purchase; completes with the result once it is known.
  tk::Future<PurchaseDialogResult> start();

  const PurchaseDialogStatus& status() const { return status_; }
  const std::optional<PurchaseDialogResult>& result() const { return result_; }
  bool useQr() const { return useQr_; }
  bool closed() const { return closed_; }
  // Whether the dialog offers "Open payment page".
  bool showOpenButton() const;
  // The "Open payment page" button: opens a web payment address; false for any other.
  bool openPayment();

  void dialogBuilt();
  void close() { closed_ = true; }

  std::function<void()> onChange;
  std::function<void(const PurchaseDialogResult&)> onAutoClose;

 private:
  PurchaseFlow(ProductRepository& repository, ProductPaymentMethod method, ProductItem product,
               const core::localization::Translations& t, Opener open, tk::Clock& clock);
  void update(PurchaseDialogStatus next);
  tk::Future<void> run();
  std::string failureMessage(const ProductFailure& failure) const;
  // The purchase up to its settled payment, or the failure that ended it.
  ProductFuture<tk::Unit> purchase();

  ProductRepository& repository_;
  ProductPaymentMethod method_;
  ProductItem product_;
  const core::localization::Translations& t_;
  Opener open_;
  tk::Clock& clock_;
  bool useQr_ = false;
  bool closed_ = false;
  PurchaseDialogStatus status_;
  std::optional<PurchaseDialogResult> result_;
  tk::Promise<void> built_;
  tk::Promise<PurchaseDialogResult> finished_;
};

}  // namespace app::features::product
