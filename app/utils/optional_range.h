// A range of whole numbers written "a-b" whose bounds may each be absent ("5", "" or "10-30"),
// as core options such as TLS fragment sizes store it, with its JSON form.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace app::gen {
class Translations;
}

namespace app::utils {

struct OptionalRange {
  std::optional<std::int64_t> min;
  std::optional<std::int64_t> max;

  bool operator==(const OptionalRange&) const = default;

  // Splits at every "-": one part is `min` alone (or, empty and with `allowEmpty`, the empty
  // range); two parts are `min` and `max`; more fail with "Invalid range: <text>". A part that is
  // no decimal whole number fails, so a negative bound cannot be written.
  static std::expected<OptionalRange, std::string> parse(std::string_view text,
                                                         bool allowEmpty = false);
  static std::optional<OptionalRange> tryParse(std::string_view text, bool allowEmpty = false);

  // The present bounds joined with "-" ("10-30", "5", or "").
  std::string format() const;
  // `format`, or general.notSet when that is empty.
  std::string present(const app::gen::Translations& t) const;
  // "OptionalRange(min: 1, max: null)".
  std::string toString() const;
};

struct OptionalRangeHash {
  std::size_t operator()(const OptionalRange& r) const;
};

// The JSON form of a range is its `format` text.
struct OptionalRangeJsonConverter {
  static nlohmann::json toJson(const OptionalRange& range) { return range.format(); }
  // Reads the text form back; an empty text is the empty range.
  static std::expected<OptionalRange, std::string> fromJson(const nlohmann::json& json);
};

// A duration as its whole number of seconds (the fraction dropped), and back.
struct IntervalInSecondsConverter {
  static nlohmann::json toJson(std::chrono::microseconds duration);
  static std::expected<std::chrono::seconds, std::string> fromJson(const nlohmann::json& json);
};

}  // namespace app::utils
