#include "app/features/product/data/product_models.h"

#include <charconv>
#include <cmath>

#include "app/features/auth/data/client_api_envelope.h"

namespace app::features::product {
namespace {

using auth::jsonText;
using auth::memberText;

const nlohmann::json& member(const nlohmann::json& o, const char* key) {
  static const nlohmann::json kNull;
  if (!o.is_object()) return kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

// The objects of a list member; missing is empty, a present non-list is a type error.
std::vector<nlohmann::json> objectsOf(const nlohmann::json& payload, const char* key) {
  const auto& list = member(payload, key);
  std::vector<nlohmann::json> out;
  if (list.is_null()) return out;
  if (!list.is_array()) throw std::invalid_argument(std::string("\"") + key + "\" is not a list");
  for (auto& e : list) {
    if (e.is_object()) out.push_back(e);
  }
  return out;
}

bool isTrue(const nlohmann::json& v) { return v.is_boolean() && v.get<bool>(); }

}  // namespace

std::optional<std::int64_t> parseProductInt(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  std::string text = jsonText(value).value_or("");
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

ProductItem ProductItem::fromJson(const nlohmann::json& json) {
  ProductItem p;
  p.id = parseProductInt(member(json, "id")).value_or(-1);
  p.type = memberText(json, "type").value_or("");
  p.name = memberText(json, "name").value_or("");
  p.priceLabel = memberText(json, "display_price_label").value_or("--");
  const auto& content = member(json, "content");
  if (!content.is_null()) {
    if (!content.is_object()) throw std::invalid_argument("\"content\" is not an object");
    p.content = {
        parseProductInt(member(content, "time")), parseProductInt(member(content, "bandwidth")),
        parseProductInt(member(content, "class")), parseProductInt(member(content, "class_time")),
        parseProductInt(member(content, "speed_limit"))};
  }
  p.status = parseProductInt(member(json, "status")).value_or(0);
  return p;
}

ProductCatalog ProductCatalog::fromJson(const nlohmann::json& payload) {
  ProductCatalog c;
  for (auto& o : objectsOf(payload, "products")) {
    auto item = ProductItem::fromJson(o);
    if (item.status == 1) c.products.push_back(std::move(item));
  }
  for (auto& o : objectsOf(payload, "payment_methods")) {
    c.paymentMethods.push_back(
        {memberText(o, "type").value_or(""), memberText(o, "name").value_or("")});
  }
  const auto& pricing = member(payload, "pricing");
  if (pricing.is_object()) c.notice = memberText(pricing, "notice").value_or("");
  return c;
}

PurchaseResponse PurchaseResponse::fromJson(const nlohmann::json& payload) {
  return {memberText(payload, "order_id"), memberText(payload, "invoice_id"),
          isTrue(member(payload, "payment_required")), memberText(payload, "payment_url")};
}

PurchaseResult PurchaseResult::fromJson(const nlohmann::json& payload) {
  return {isTrue(member(payload, "payment_required")), memberText(payload, "invoice_status_text")};
}

}  // namespace app::features::product
