/*
 * Turns loosely typed JSON into records, leniently for single fields and strictly for lists and
 * times. `member` answers null for whatever is absent, the parse functions map that null to a
 * default or to nothing, and the `from` readers combine them. A list member that is not a list, or
 * seconds out of range for a time, throws and so fails the whole payload.
 */
#include "app/features/auth/data/client_account_models.h"

#include <charconv>
#include <cmath>

#include "app/features/auth/data/client_api_envelope.h"
#include "app/features/auth/data/client_auth_wire.h"
#include "base/text.h"

namespace app::features::auth {
namespace {

// The whole text must be a number that fits 64 bits. `from_chars` takes no leading "+", so it is
// stepped over: "+42" gives 42, while "", "12.5" and "42 " give nothing.
std::optional<std::int64_t> parseIntText(const std::string& text) {
  std::int64_t v = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return v;
}

Time fromSeconds(std::int64_t seconds) {
  auto t = timeFromEpochSeconds(seconds);
  if (!t) throw std::out_of_range("time out of range: " + std::to_string(seconds));
  return *t;
}

// The result refers into `o` or to the shared static null, so `o` must outlive it; do not keep the
// result of a temporary.
const nlohmann::json& member(const nlohmann::json& o, const char* key) {
  static const nlohmann::json kNull;
  if (!o.is_object()) return kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

// The objects of a list member; a missing list is empty, a present non-list is a type error.
std::vector<nlohmann::json> objectsOf(const nlohmann::json& payload, const char* key) {
  const auto& list = member(payload, key);
  std::vector<nlohmann::json> out;
  if (list.is_null()) return out;
  if (!list.is_array()) throw std::invalid_argument(std::string("\"") + key + "\" is not a list");
  for (auto& e : list) {
    // Other elements are dropped silently: [{...}, 7] yields one object.
    if (e.is_object()) out.push_back(e);
  }
  return out;
}

std::string trimmedText(const nlohmann::json& o, const char* key) {
  return std::string(base::trim(jsonText(member(o, key)).value_or("")));
}

}  // namespace

std::optional<std::int64_t> parseAccountInt(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // The limit lies just below the largest 64-bit integer, about 9.22e18; converting a larger
    // double would be undefined.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return parseIntText(jsonText(value).value_or(""));
}

double parseAccountPrice(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  std::string text(base::trim(jsonText(value).value_or("")));
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Text that is not a number to its last character counts as 0, so "abc" and "12 EUR" cannot be
  // told from a real price of 0.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return 0;
  return v;
}

std::optional<Time> parseAccountTimestamp(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer() || value.is_number_unsigned()) {
    auto seconds = parseAccountInt(value);
    // A number of 0 or less means no time, but the text "0" below gives the epoch itself.
    if (!seconds || *seconds <= 0) return std::nullopt;
    return fromSeconds(*seconds);
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  if (text.empty()) return std::nullopt;
  if (auto seconds = parseIntText(text)) return fromSeconds(*seconds);
  return parseIsoDateTime(text);
}

ClientOrder ClientOrder::from(const nlohmann::json& json) {
  ClientOrder o;
  o.id = parseAccountInt(member(json, "order_id")).value_or(-1);
  o.name = jsonText(member(json, "order_name")).value_or("");
  o.price = parseAccountPrice(member(json, "price"));
  o.status = jsonText(member(json, "status")).value_or("");
  o.created = parseAccountTimestamp(member(json, "create_time"));
  o.updated = parseAccountTimestamp(member(json, "update_time"));
  return o;
}

ClientOrdersPage ClientOrdersPage::from(const nlohmann::json& payload) {
  ClientOrdersPage page;
  for (auto& o : objectsOf(payload, "orders")) page.orders.push_back(ClientOrder::from(o));
  const auto& more = member(payload, "has_more");
  page.hasMore = more.is_boolean() && more.get<bool>();
  const auto& next = member(payload, "next_cursor");
  if (next.is_object()) {
    ClientOrdersCursor c{parseAccountInt(member(next, "last_create_time")),
                         parseAccountInt(member(next, "last_id"))};
    // Both halves must be at least 1 or the cursor is dropped: {5, 0} gives none, even when
    // `hasMore` is true.
    if (c.lastCreateTime && *c.lastCreateTime >= 1 && c.lastId && *c.lastId >= 1) {
      page.nextCursor = c;
    }
  }
  return page;
}

ClientAdvertisement ClientAdvertisement::from(const nlohmann::json& json) {
  ClientAdvertisement a;
  a.title = trimmedText(json, "title");
  a.intro = trimmedText(json, "intro");
  a.image = trimmedText(json, "image");
  if (auto id = jsonText(member(json, "id"))) a.id = std::string(base::trim(*id));
  const auto& updated = member(json, "updated_at");
  // The fallback is for a null or missing "updated_at" only: one that is present but 0 leaves the
  // time empty.
  a.updated = parseAccountTimestamp(updated.is_null() ? member(json, "update_time") : updated);
  return a;
}

std::vector<ClientAdvertisement> readAdvertisements(const nlohmann::json& payload) {
  std::vector<ClientAdvertisement> out;
  for (auto& o : objectsOf(payload, "advertisements")) {
    auto ad = ClientAdvertisement::from(o);
    // Tested after trimming, so an image of spaces is dropped too.
    if (!ad.image.empty()) out.push_back(std::move(ad));
  }
  return out;
}

}  // namespace app::features::auth
