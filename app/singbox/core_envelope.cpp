#include "app/singbox/core_envelope.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace app::singbox::envelope {
namespace {

std::int64_t parseInt(std::string_view text) {
  text = base::trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    } else {
      return 0;
    }
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return 0;
    value = value * base + digit;
  }
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (value > limit + (negative ? 1 : 0)) return 0;
  if (negative)
    return value == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

Json failed(std::string error) { return Json{{"ok", false}, {"error", std::move(error)}}; }

}  // namespace

Json parseEnvelope(std::string_view text) {
  Json decoded;
  try {
    decoded = Json::parse(text);
  } catch (const Json::exception& e) {
    return failed("invalid envelope json: " + std::string(e.what()));
  }
  if (!decoded.is_object()) return failed("invalid envelope type");
  return decoded;
}

bool isOk(const Json& envelope) {
  auto it = envelope.find("ok");
  return it != envelope.end() && it->is_boolean() && it->get<bool>();
}

std::string errorOf(const Json& envelope) {
  auto it = envelope.find("error");
  if (it != envelope.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    return it->get<std::string>();
  }
  return "unknown core error";
}

Json dataMap(const Json& envelope) {
  auto it = envelope.find("data");
  if (it != envelope.end() && it->is_object()) return *it;
  return Json::object();
}

std::optional<Json> readKey(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return std::nullopt;
  for (auto key : keys) {
    auto it = object.find(key);
    if (it != object.end()) return *it;
  }
  return std::nullopt;
}

std::int64_t asInt(const std::optional<Json>& value) {
  if (!value) return 0;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    double d = std::trunc(value->get<double>());
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<std::int64_t>(d);
  }
  if (value->is_string()) return parseInt(value->get_ref<const std::string&>());
  return 0;
}

std::string asString(const std::optional<Json>& value) {
  if (!value) return "";
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

}  // namespace app::singbox::envelope
