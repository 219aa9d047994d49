/*
 * Asks a web service over HTTP and turns its JSON reply into a status and a country text.
 */
#include "app/features/intro/data/geo_ip_lookup.h"

#include <nlohmann/json.hpp>

#include "base/nesting_limit.h"

namespace app::features::intro {

tk::Future<GeoIpAnswer> GeoIpServiceLookup::lookup() {
  auto response = co_await http_.get(url_);
  GeoIpAnswer answer{response.status, ""};
  if (response.status != 200) co_return answer;
  if (!base::jsonNestingWithin(response.body)) {
    throw std::runtime_error("geo-IP answer: " + base::nestingTooDeepMessage());
  }
  auto body = nlohmann::json::parse(response.body);
  if (!body.is_object()) throw std::runtime_error("geo-IP answer is not a JSON object");
  if (auto code = body.find("country_code"); code != body.end() && !code->is_null()) {
    // A value that is not a string is kept as its JSON text, so 7 becomes "7".
    answer.countryCode = code->is_string() ? code->get<std::string>() : code->dump();
  }
  co_return answer;
}

}  // namespace app::features::intro
