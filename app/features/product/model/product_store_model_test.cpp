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

}  // namespace
}  // namespace app::features::product
