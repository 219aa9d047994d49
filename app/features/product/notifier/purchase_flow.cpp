#include "app/features/product/notifier/purchase_flow.h"

#include "app/core/model/failures.h"
#include "app/features/auth/data/client_api_envelope.h"
#include "base/ascii_case.h"
#include "app/utils/web_url.h"
#include "base/text.h"

namespace app::features::product {
std::shared_ptr<PurchaseFlow> PurchaseFlow::create(ProductRepository& repository,
                                                   ProductPaymentMethod method, ProductItem product,
                                                   const core::localization::Translations& t,
                                                   Opener open, tk::Clock& clock) {
  return std::shared_ptr<PurchaseFlow>(new PurchaseFlow(
      repository, std::move(method), std::move(product), t, std::move(open), clock));
}

PurchaseFlow::PurchaseFlow(ProductRepository& repository, ProductPaymentMethod method,
                           ProductItem product, const core::localization::Translations& t,
                           Opener open, tk::Clock& clock)
    : repository_(repository),
      method_(std::move(method)),
      product_(std::move(product)),
      t_(t),
      open_(std::move(open)),
      clock_(clock) {
  useQr_ = base::asciiLower(method_.type).find("wechat") != std::string::npos;
  status_.message = t_.store().purchaseCreatingOrder();
}

void PurchaseFlow::update(PurchaseDialogStatus next) {
  if (closed_ || next == status_) return;
  status_ = std::move(next);
  if (onChange) onChange();
}

bool PurchaseFlow::showOpenButton() const {
  return status_.paymentUrl && !base::trim(*status_.paymentUrl).empty() && !useQr_ &&
         !status_.isCompleted;
}

bool PurchaseFlow::openPayment() {
  auto url = std::string(base::trim(status_.paymentUrl.value_or("")));
  if (!utils::isWebUrl(url)) return false;
  return open_ && open_(url);
}

void PurchaseFlow::dialogBuilt() { built_.setValue(); }

tk::Future<PurchaseDialogResult> PurchaseFlow::start() {
  run();
  return finished_.future();
}

std::string PurchaseFlow::failureMessage(const ProductFailure& failure) const {
  const auto& store = t_.store();
  return std::visit(
      tk::Overloaded{
          [&](const ProductPaymentPending& f) {
            return f.status == "paymentPending" ? store.purchasePending()
                                                : store.purchaseFailed(f.status);
          },
          [&](const ProductApiRefused& f) { return store.purchaseFailed(f.code); },
          [&](const ProductAuthRequired&) { return store.loginRequired(); },
          [&](const ProductApiUnsupported&) {
            return store.purchaseFailed("product api unsupported");
          },
          [&](const ProductHttpFailure& f) {
            return store.purchaseFailed(core::model::ErrorPresenter(t_).errorToPair(f.error).type);
          },
          [&](const ProductUnexpected& f) { return store.purchaseFailed(f.what); },
      },
      failure);
}

ProductFuture<tk::Unit> PurchaseFlow::purchase() {
  auto response = co_await repository_.purchaseProduct(method_.type, product_.id);
  if (!response) co_return std::unexpected(response.error());
  std::optional<std::string> url;
  if (response->paymentUrl) url = std::string(base::trim(*response->paymentUrl));
  // A payment address the app cannot open safely is not offered at all.
  if (url && !url->empty() && !utils::isWebUrl(*url)) {
    loggy().warning("ignoring a payment address that is not a web address");
    url = "";
  }
  bool haveUrl = url && !url->empty();
  if (response->paymentRequired && haveUrl) {
    update({t_.store().purchaseWaitingPayment(), url, response->orderId, response->invoiceId, true,
            useQr_, false});
    if (!useQr_ && open_) open_(*url);
  }
  if (!response->paymentRequired) co_return tk::Unit{};
  if (!response->invoiceId && !response->orderId) {
    co_return std::unexpected(ProductApiRefused{"client.invoiceNotFound"});
  }
  auto next = status_;
  next.message = t_.store().purchasePolling();
  if (url) next.paymentUrl = url;
  next.showQr = useQr_ && haveUrl;
  next.orderId = response->orderId;
  next.invoiceId = response->invoiceId;
  update(next);
  auto settled = co_await repository_.waitForCompletion(response->invoiceId, response->orderId);
  if (!settled) co_return std::unexpected(settled.error());
  co_return tk::Unit{};
}

tk::Future<void> PurchaseFlow::run() {
  auto self = shared_from_this();  // alive until the flow ends, dialog or not
  ProductResult<tk::Unit> outcome = tk::Unit{};
  try {
    outcome = co_await purchase();
  } catch (const std::exception& e) {
    // The repository gone mid-way, say: still an end, so the dialog never spins for ever.
    outcome = std::unexpected(ProductUnexpected{e.what()});
  }
  PurchaseDialogResult result{outcome.has_value(), std::nullopt};
  if (!outcome) {
    result.message = failureMessage(outcome.error());
    loggy().warning("purchase failed: " + describeProductFailure(outcome.error()));
  }
  auto final = status_;
  final.message = result.success ? t_.store().purchaseSuccess() : result.message.value_or("");
  final.showSpinner = false;
  final.isCompleted = final.isCompleted || result.success;
  if (result.success) final.showQr = false;
  update(final);
  if (!closed_) {
    result_ = result;
    if (onChange) onChange();
  }
  finished_.setValue(result);
  if (!result.success) co_return;
  co_await built_.future();
  co_await tk::delay(kPurchaseAutoClose, clock_);
  if (closed_) co_return;
  closed_ = true;
  if (onAutoClose) onAutoClose(result);
}

}  // namespace app::features::product
