// The rules of the store page that need no widget: grid columns by width, the payment method
// choice across catalog reloads, the method a purchase uses, what the content shows (notice,
// payment chips, product cards, the texts for none), and the web purchase page's address.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/features/product/data/product_models.h"
#include "app/features/product/data/product_repository.h"
#include "toolkit/async/task_scope.h"

namespace app::features::product {

// 1 column below 280 px, 2 below 560 px, 4 from there (never 3).
int resolveCrossAxisCount(double width);
// The width of each of `columns` cells side by side across `width`, `spacing` px apart (at
// least 1).
int crossAxisCellWidth(double width, int columns, int spacing);
// The columns of `resolveCrossAxisCount(width)`, fewer (4, then 2, then 1) while their cells are
// narrower than `cardWidth`, the natural width of the widest card: a card squeezed below it
// wraps its feature lines.
int fitCrossAxisCount(double width, int cardWidth, int spacing);
// The selected payment type after a catalog arrived: kept when the catalog still offers it, else
// its first method's; none without methods.
std::optional<std::string> reconcileSelectedPayment(const ProductCatalog& catalog,
                                                    const std::optional<std::string>& selected);
// The method of the selected type, else the first, else an empty one.
ProductPaymentMethod chosenPaymentMethod(const ProductCatalog& catalog,
                                         const std::optional<std::string>& selected);
bool canStartPurchase(const ProductCatalog& catalog, const std::optional<std::string>& selected);
// The card's chips: the days when given, the level when given, and always the speed.
std::vector<std::string> productInfoLines(const ProductContent& content,
                                          const core::localization::Translations& t);
// The icon name of a payment type: its own for "alipay", "wechat", "paypal", one for "apple" and
// "apple-iap", a generic one for the rest.
std::string iconForPaymentType(const std::string& type);
// What the store's content shows for a catalog and the selected payment type: the catalog's
// notice when it has one; a chip per payment method (its icon, the selected one marked) or, with
// none, the text saying so; a card per product (name, price, info lines) or, with none, the text
// saying so.
struct PaymentChip {
  std::string type;
  std::string name;
  std::string icon;
  bool selected = false;
  bool operator==(const PaymentChip&) const = default;
};
struct ProductCard {
  std::string name;
  std::string price;
  std::vector<std::string> infoLines;
  bool operator==(const ProductCard&) const = default;
};
struct StoreContent {
  std::optional<std::string> notice;
  std::vector<PaymentChip> chips;
  std::optional<std::string> noPaymentMethods;
  std::vector<ProductCard> cards;
  std::optional<std::string> noProducts;
};
StoreContent storeContent(const ProductCatalog& catalog, const std::optional<std::string>& selected,
                          const core::localization::Translations& t);
// `webHost` + "/user/product", trimmed; none when empty or no web address.
std::optional<std::string> resolveProductPurchaseUri(const std::string& webHost);

}  // namespace app::features::product

namespace app::features::auth {
class ClientAuthNotifier;
}

namespace app::features::product {

// The catalog as the store asks for it: only for a signed-in user whose session the server still
// accepts (a keep-alive first), else ProductAuthRequired. The load is bound to `caller`,
// the scope of the object that holds `auth` and `repository` (and that they outlive): once it has
// gone the load does not resume, and fails with tk::CancelledError.
ProductFuture<ProductCatalog> loadStoreCatalog(auth::ClientAuthNotifier& auth,
                                               ProductRepository& repository,
                                               const tk::TaskScope& caller);

}  // namespace app::features::product
