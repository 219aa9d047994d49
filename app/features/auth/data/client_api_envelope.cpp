/*
 * Decoding an answer takes two steps. responseJson turns the body into JSON, keeping text that
 * cannot be parsed as a JSON string, and unwrapEnvelope then tests "ret" and hands back the
 * payload or the failure's "msg". Callers read single fields from the payload with memberText,
 * which accepts a payload that is no object and gives nothing for it.
 */
#include "app/features/auth/data/client_api_envelope.h"

#include "base/nesting_limit.h"
#include "base/text.h"

namespace app::features::auth {

std::optional<std::string> jsonText(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (d == static_cast<double>(static_cast<long long>(d)) && d > -1e15 && d < 1e15) {
      // A whole float keeps one decimal: 3.0 is cut to 3 and written "3.0".
      return std::to_string(static_cast<long long>(d)) + ".0";
    }
    return value.dump();
  }
  return value.dump();
}

std::optional<std::string> memberText(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return jsonText(*it);
}

namespace {

// Only a number equal to 1 or the exact string "1" passes; true, null and "1.0" count as failures.
bool isSuccessRet(const nlohmann::json& ret) {
  if (ret.is_number()) return ret.get<double>() == 1.0;
  if (ret.is_string()) return ret.get<std::string>() == "1";
  return false;
}

}  // namespace

std::expected<nlohmann::json, EnvelopeFailure> unwrapEnvelope(const nlohmann::json& raw) {
  nlohmann::json body = raw.is_null() ? nlohmann::json::object() : raw;
  if (body.is_object()) {
    auto ret = body.find("ret");
    if (ret != body.end() && !isSuccessRet(*ret)) {
      return std::unexpected(EnvelopeFailure{memberText(body, "msg")});
    }
    auto data = body.find("data");
    // When "data" is a list or a string the whole object is returned, so members beside "ret" stay
    // readable.
    if (data != body.end() && data->is_object()) return *data;
  }
  return body;
}

nlohmann::json responseJson(const tk::http::Response& response) {
  if (response.json) return *response.json;
  if (base::trim(response.body).empty()) return nullptr;
  // A body nested past the shared limit is kept as text, like one that is not JSON at all.
  if (!base::jsonNestingWithin(response.body)) return nlohmann::json(response.body);
  // With exceptions off, a parse error yields a discarded value, tested below.
  auto parsed = nlohmann::json::parse(response.body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json(response.body) : parsed;
}

}  // namespace app::features::auth
