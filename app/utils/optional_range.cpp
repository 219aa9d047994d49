#include "app/utils/optional_range.h"

#include <charconv>
#include <functional>
#include <vector>

#include "app/gen/strings.h"

namespace app::utils {

namespace {

std::expected<std::int64_t, std::string> parseWhole(std::string_view part) {
  std::int64_t value = 0;
  const char* first = part.data();
  const char* last = part.data() + part.size();
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (part.empty() || ec != std::errc() || ptr != last || first == last || *first == '-') {
    return std::unexpected("Invalid number: \"" + std::string(part) + "\"");
  }
  return value;
}

}  // namespace

std::expected<OptionalRange, std::string> OptionalRange::parse(std::string_view text,
                                                               bool allowEmpty) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 2) return std::unexpected("Invalid range: " + std::string(text));
  if (parts.size() == 1 && parts[0].empty() && allowEmpty) return OptionalRange{};
  OptionalRange range;
  auto min = parseWhole(parts[0]);
  if (!min) return std::unexpected(min.error());
  range.min = *min;
  if (parts.size() == 2) {
    auto max = parseWhole(parts[1]);
    if (!max) return std::unexpected(max.error());
    range.max = *max;
  }
  return range;
}

std::optional<OptionalRange> OptionalRange::tryParse(std::string_view text, bool allowEmpty) {
  auto r = parse(text, allowEmpty);
  if (!r) return std::nullopt;
  return *r;
}

std::string OptionalRange::format() const {
  std::string out;
  if (min) out += std::to_string(*min);
  if (min && max) out += "-";
  if (max) out += std::to_string(*max);
  return out;
}

std::string OptionalRange::present(const app::gen::Translations& t) const {
  std::string text = format();
  return text.empty() ? t.general().notSet() : text;
}

std::string OptionalRange::toString() const {
  auto bound = [](const std::optional<std::int64_t>& b) {
    return b ? std::to_string(*b) : std::string("null");
  };
  return "OptionalRange(min: " + bound(min) + ", max: " + bound(max) + ")";
}

std::size_t OptionalRangeHash::operator()(const OptionalRange& r) const {
  std::size_t a = std::hash<std::optional<std::int64_t>>()(r.min);
  std::size_t b = std::hash<std::optional<std::int64_t>>()(r.max);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

std::expected<OptionalRange, std::string> OptionalRangeJsonConverter::fromJson(
    const nlohmann::json& json) {
  if (!json.is_string()) return std::unexpected("a range must be a text");
  return OptionalRange::parse(json.get<std::string>(), /*allowEmpty=*/true);
}

nlohmann::json IntervalInSecondsConverter::toJson(std::chrono::microseconds duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

std::expected<std::chrono::seconds, std::string> IntervalInSecondsConverter::fromJson(
    const nlohmann::json& json) {
  if (!json.is_number_integer())
    return std::unexpected("an interval must be a whole number of seconds");
  return std::chrono::seconds(json.get<std::int64_t>());
}

}  // namespace app::utils
