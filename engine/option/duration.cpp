#include "engine/option/duration.h"

#include <cstdint>
#include <limits>

namespace engine::option {
namespace {

struct Unit {
  std::string_view name;
  std::int64_t nanos;
};

// Longer names first where one is a prefix of another ("ms" before "m").
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},
    {"\xCE\xBCs", 1'000},
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
    {"d", 86'400'000'000'000},
};

std::string invalid(std::string_view text) {
  return "invalid duration \"" + std::string(text) + "\"";
}

}  // namespace

std::expected<Duration, std::string> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return std::unexpected(invalid(text));
  // Sum in 128-bit-safe steps: every term is checked against the int64 range.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t total = 0;
  while (!s.empty()) {
    std::uint64_t whole = 0;
    std::size_t digits = 0;
    bool overflow = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      if (whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[0] - '0');
      s.remove_prefix(1);
      ++digits;
    }
    std::uint64_t frac = 0, scale = 1;
    std::size_t fracDigits = 0;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        if (scale < 1'000'000'000'000'000'000ULL) {  // further digits are below a nanosecond
          frac = frac * 10 + static_cast<std::uint64_t>(s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
        ++fracDigits;
      }
    }
    if (digits == 0 && fracDigits == 0) return std::unexpected(invalid(text));
    if (overflow) return std::unexpected(invalid(text));
    const Unit* unit = nullptr;
    for (const auto& u : kUnits)
      if (s.starts_with(u.name)) {
        unit = &u;
        break;
      }
    if (unit == nullptr) return std::unexpected(invalid(text));
    s.remove_prefix(unit->name.size());
    auto perUnit = static_cast<std::uint64_t>(unit->nanos);
    if (whole > static_cast<std::uint64_t>(kMax) / perUnit) return std::unexpected(invalid(text));
    std::uint64_t term = whole * perUnit;
    // frac/scale of a unit, rounded down; perUnit <= 3.6e12 and frac < scale <= 1e18 would
    // overflow a plain product, so scale the fraction down first.
    long double part = static_cast<long double>(frac) / static_cast<long double>(scale) *
                       static_cast<long double>(perUnit);
    term += static_cast<std::uint64_t>(part);
    if (term > static_cast<std::uint64_t>(kMax - total)) return std::unexpected(invalid(text));
    total += static_cast<std::int64_t>(term);
  }
  return Duration{negative ? -total : total};
}

std::string formatDuration(Duration d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  std::uint64_t u;
  if (n < 0) {
    out = "-";
    u = static_cast<std::uint64_t>(-(n + 1)) + 1;
  } else {
    u = static_cast<std::uint64_t>(n);
  }
  constexpr Unit kOrder[] = {{"h", 3'600'000'000'000}, {"m", 60'000'000'000}, {"s", 1'000'000'000},
                             {"ms", 1'000'000},        {"us", 1'000},         {"ns", 1}};
  for (const auto& unit : kOrder) {
    auto per = static_cast<std::uint64_t>(unit.nanos);
    if (u >= per) {
      out += std::to_string(u / per);
      out += unit.name;
      u %= per;
    }
  }
  return out;
}

}  // namespace engine::option
