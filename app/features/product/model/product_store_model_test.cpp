#include "app/features/product/model/product_store_model.h"

#include <gtest/gtest.h>

namespace app::features::product {
namespace {

TEST(ProductStoreModel, ColumnsByWidth) {
  for (auto [width, columns] : std::vector<std::pair<double, int>>{
           {100, 1}, {279, 1}, {280, 2}, {420, 2}, {559, 2}, {560, 4}, {2000, 4}}) {
    EXPECT_EQ(resolveCrossAxisCount(width), columns) << width;
  }
}

// Four 131 px cells 12 px apart across 560 px, two of 274 px, one of 560 px.
TEST(ProductStoreModel, FewerColumnsWhenACardsNaturalWidthDoesNotFit) {
  struct Case {
    double width;
    int cardWidth;
    int columns;
  };
  for (const Case& c : std::vector<Case>{{560, 0, 4},
                                         {560, 131, 4},
                                         {560, 132, 2},
                                         {560, 274, 2},
                                         {560, 275, 1},
                                         {560, 900, 1},
                                         {420, 200, 2},
                                         {420, 205, 1},
                                         {279, 50, 1}}) {
    EXPECT_EQ(fitCrossAxisCount(c.width, c.cardWidth, 12), c.columns)
        << c.width << " px, cards of " << c.cardWidth;
  }
  EXPECT_EQ(crossAxisCellWidth(560, 4, 12), 131);
  EXPECT_EQ(crossAxisCellWidth(10, 4, 12), 1);
}

TEST(ProductStoreModel, PaymentChoiceAcrossReloads) {
  ProductCatalog c;
  ProductItem item;
  item.id = 1;
  item.status = 1;
  c.products.push_back(item);
  c.paymentMethods = {{"alipay", "Alipay"}, {"balance", "Balance"}};
  EXPECT_EQ(reconcileSelectedPayment(c, std::nullopt), "alipay");
  EXPECT_EQ(reconcileSelectedPayment(c, "balance"), "balance");
  EXPECT_EQ(reconcileSelectedPayment(c, "gone"), "alipay");
  EXPECT_EQ(chosenPaymentMethod(c, "balance").name, "Balance");
  EXPECT_EQ(chosenPaymentMethod(c, "gone").type, "alipay");
  EXPECT_TRUE(canStartPurchase(c, "alipay"));
  c.paymentMethods.clear();
  EXPECT_EQ(reconcileSelectedPayment(c, "alipay"), std::nullopt);
  EXPECT_EQ(chosenPaymentMethod(c, "alipay"), ProductPaymentMethod{});
  EXPECT_FALSE(canStartPurchase(c, "alipay"));
}

TEST(ProductStoreModel, CardLinesIconsAndTheWebPage) {
  core::localization::Translations t;
  EXPECT_EQ(productInfoLines({30, 1, 2, 0, 0}, t),
            (std::vector<std::string>{"30 days", "Level 2", "Unlimited speed"}));
  EXPECT_EQ(productInfoLines({std::nullopt, {}, {}, {}, 100}, t),
            (std::vector<std::string>{"100 Mbps"}));
  EXPECT_EQ(iconForPaymentType("WeChat"), "payment-wechat-symbolic");
  EXPECT_EQ(iconForPaymentType("WeChatPay"), "payment-card-symbolic");
  EXPECT_EQ(iconForPaymentType("apple-iap"), iconForPaymentType("Apple"));
  EXPECT_EQ(resolveProductPurchaseUri("https://web.example"), "https://web.example/user/product");
  EXPECT_EQ(resolveProductPurchaseUri(""), std::nullopt);
}

TEST(ProductStoreModel, ContentShowsTheCatalogOrSaysWhatIsMissing) {
  const core::localization::Translations t;
  ProductItem monthly;
  monthly.name = "Monthly";
  monthly.priceLabel = "$5";
  monthly.content = {30, std::nullopt, std::nullopt, std::nullopt, 0};
  const ProductCatalog full{{monthly}, {{"alipay", "Alipay"}, {"balance", "Balance"}}, "Sale"};
  const ProductCatalog empty{};
  struct Case {
    const char* what;
    const ProductCatalog& catalog;
    std::optional<std::string> selected;
    std::optional<std::string> notice;
    std::vector<PaymentChip> chips;
    std::vector<ProductCard> cards;
  };
  const Case cases[] = {
      {"a full catalog, the second method chosen",
       full,
       "balance",
       "Sale",
       {{"alipay", "Alipay", "payment-alipay-symbolic", false},
        {"balance", "Balance", iconForPaymentType("balance"), true}},
       {{"Monthly", "$5", productInfoLines(monthly.content, t)}}},
      {"nothing chosen",
       full,
       std::nullopt,
       "Sale",
       {{"alipay", "Alipay", "payment-alipay-symbolic", false},
        {"balance", "Balance", iconForPaymentType("balance"), false}},
       {{"Monthly", "$5", productInfoLines(monthly.content, t)}}},
      {"an empty catalog", empty, "alipay", std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    const StoreContent shown = storeContent(c.catalog, c.selected, t);
    EXPECT_EQ(shown.notice, c.notice) << c.what;
    EXPECT_EQ(shown.chips, c.chips) << c.what;
    EXPECT_EQ(shown.cards, c.cards) << c.what;
    EXPECT_EQ(shown.noPaymentMethods.has_value(), c.chips.empty()) << c.what;
    EXPECT_EQ(shown.noProducts.has_value(), c.cards.empty()) << c.what;
    if (shown.noPaymentMethods) {
      EXPECT_EQ(*shown.noPaymentMethods, t.store().paymentMethodsUnavailable()) << c.what;
    }
    if (shown.noProducts) {
      EXPECT_EQ(*shown.noProducts, t.store().productsUnavailable()) << c.what;
    }
  }
}

}  // namespace
}  // namespace app::features::product
