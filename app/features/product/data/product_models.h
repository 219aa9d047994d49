// The records of the in-app store: the catalog (plans on sale, payment methods, the pricing
// notice), a created purchase and one reading of its payment status. Immutable values read from
// the client API's payloads; a malformed list throws.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace app::features::product {

struct ProductContent {
  std::optional<std::int64_t> time;  // days
  std::optional<std::int64_t> bandwidth;
  std::optional<std::int64_t> level;  // "class"
  std::optional<std::int64_t> classTime;
  std::optional<std::int64_t> speedLimit;  // Mbps; none or below 1: unlimited
  bool operator==(const ProductContent&) const = default;
};

struct ProductItem {
  std::int64_t id = -1;
  std::string type;
  std::string name;
  std::string priceLabel = "--";
  ProductContent content;
  std::int64_t status = 0;
  bool operator==(const ProductItem&) const = default;
  static ProductItem fromJson(const nlohmann::json& json);
};

struct ProductPaymentMethod {
  std::string type;  // sent back as "payment_type"
  std::string name;
  bool operator==(const ProductPaymentMethod&) const = default;
};

struct ProductCatalog {
  std::vector<ProductItem> products;  // status 1 only
  std::vector<ProductPaymentMethod> paymentMethods;
  std::string notice;
  bool operator==(const ProductCatalog&) const = default;
  static ProductCatalog fromJson(const nlohmann::json& payload);
};

struct PurchaseResponse {
  std::optional<std::string> orderId;
  std::optional<std::string> invoiceId;
  bool paymentRequired = false;
  std::optional<std::string> paymentUrl;
  static PurchaseResponse fromJson(const nlohmann::json& payload);
};

struct PurchaseResult {
  bool paymentRequired = false;  // true: the payment is still awaited
  std::optional<std::string> invoiceStatusText;
  static PurchaseResult fromJson(const nlohmann::json& payload);
};

std::optional<std::int64_t> parseProductInt(const nlohmann::json& value);

}  // namespace app::features::product
