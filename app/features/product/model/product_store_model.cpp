#include "app/features/product/model/product_store_model.h"

#include <algorithm>

#include "app/features/auth/data/client_api_envelope.h"
#include "app/features/auth/notifier/client_auth_notifier.h"
#include "app/features/product/notifier/purchase_flow.h"
#include "app/utils/web_url.h"
#include "base/text.h"

namespace app::features::product {

int resolveCrossAxisCount(double width) {
  int n = static_cast<int>(width / 140);
  if (n >= 4) return 4;
  if (n <= 1) return 1;
  return 2;
}

int crossAxisCellWidth(double width, int columns, int spacing) {
  return std::max(1, static_cast<int>(width - spacing * (columns - 1)) / columns);
}

int fitCrossAxisCount(double width, int cardWidth, int spacing) {
  int columns = resolveCrossAxisCount(width);
  while (columns > 1 && crossAxisCellWidth(width, columns, spacing) < cardWidth) {
    columns = columns == 4 ? 2 : 1;
  }
  return columns;
}

std::optional<std::string> reconcileSelectedPayment(const ProductCatalog& catalog,
                                                    const std::optional<std::string>& selected) {
  if (catalog.paymentMethods.empty()) return std::nullopt;
  for (auto& m : catalog.paymentMethods) {
    if (selected && m.type == *selected) return selected;
  }
  return catalog.paymentMethods.front().type;
}

ProductPaymentMethod chosenPaymentMethod(const ProductCatalog& catalog,
                                         const std::optional<std::string>& selected) {
  for (auto& m : catalog.paymentMethods) {
    if (selected && m.type == *selected) return m;
  }
  if (!catalog.paymentMethods.empty()) return catalog.paymentMethods.front();
  return {};
}

bool canStartPurchase(const ProductCatalog& catalog, const std::optional<std::string>& selected) {
  return !catalog.products.empty() && !catalog.paymentMethods.empty() && selected.has_value();
}

std::vector<std::string> productInfoLines(const ProductContent& content,
                                          const core::localization::Translations& t) {
  std::vector<std::string> lines;
  if (content.time) lines.push_back(t.store().durationDays(std::to_string(*content.time)));
  if (content.level) lines.push_back(t.store().levelLabel(std::to_string(*content.level)));
  if (!content.speedLimit || *content.speedLimit < 1) {
    lines.push_back(t.store().speedLimitUnlimited());
  } else {
    lines.push_back(t.store().speedLimitLabel(std::to_string(*content.speedLimit)));
  }
  return lines;
}

std::string iconForPaymentType(const std::string& type) {
  std::string t = type;
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "alipay") return "payment-alipay-symbolic";
  if (t == "wechat") return "payment-wechat-symbolic";
  if (t == "paypal") return "payment-paypal-symbolic";
  if (t == "apple" || t == "apple-iap") return "payment-apple-symbolic";
  return "payment-card-symbolic";
}

StoreContent storeContent(const ProductCatalog& catalog, const std::optional<std::string>& selected,
                          const core::localization::Translations& t) {
  StoreContent content;
  if (!catalog.notice.empty()) content.notice = catalog.notice;
  for (const ProductPaymentMethod& method : catalog.paymentMethods) {
    content.chips.push_back({method.type, method.name, iconForPaymentType(method.type),
                             selected && *selected == method.type});
  }
  if (content.chips.empty()) content.noPaymentMethods = t.store().paymentMethodsUnavailable();
  for (const ProductItem& product : catalog.products) {
    content.cards.push_back(
        {product.name, product.priceLabel, productInfoLines(product.content, t)});
  }
  if (content.cards.empty()) content.noProducts = t.store().productsUnavailable();
  return content;
}

std::optional<std::string> resolveProductPurchaseUri(const std::string& webHost) {
  std::string uri(base::trim(webHost + "/user/product"));
  if (uri.empty() || !utils::isWebUrl(uri)) return std::nullopt;
  return uri;
}

ProductFuture<ProductCatalog> loadStoreCatalog(auth::ClientAuthNotifier& auth,
                                               ProductRepository& repository,
                                               const tk::TaskScope& caller) {
  co_await caller.bind();
  if (!auth.state().signedIn()) co_return std::unexpected(ProductAuthRequired{});
  // Each awaited value is taken into a local first: an await inside a condition or a return
  // expression has been seen to resume a frame that was already gone.
  const bool active = co_await auth.ensureSessionActive();
  if (!active) co_return std::unexpected(ProductAuthRequired{});
  ProductResult<ProductCatalog> catalog = co_await repository.fetchCatalog();
  co_return catalog;
}

}  // namespace app::features::product
