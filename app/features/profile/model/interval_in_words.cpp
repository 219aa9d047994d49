/*
 * Turns a number of seconds into a short phrase by choosing a unit twice: once to round the
 * interval, and again because rounding can fill a larger unit.
 */
#include "app/features/profile/model/interval_in_words.h"

#include <array>
#include <cmath>

namespace app::features::profile::details {
namespace {

// Entries must run from largest to smallest, since `largestHeldBy` returns the first that fits.
struct IntervalUnit {
  const char* name;
  double seconds;
};

// A month is 30.4167 days, a year 365.25 days.
constexpr std::array<IntervalUnit, 7> kUnits{{{"year", 365.25 * 86400},
                                              {"month", 30.4167 * 86400},
                                              {"week", 7 * 86400},
                                              {"day", 86400},
                                              {"hour", 3600},
                                              {"minute", 60},
                                              {"second", 1}}};

// Values below one second, including negative ones, fall back to the second.
const IntervalUnit& largestHeldBy(double seconds) {
  for (const IntervalUnit& u : kUnits) {
    if (seconds >= u.seconds) return u;
  }
  return kUnits.back();
}

}  // namespace

std::string intervalInWords(std::chrono::seconds interval) {
  const double total = static_cast<double>(interval.count());
  const IntervalUnit& first = largestHeldBy(total);
  // Halves round up: 90 minutes is 1.5 hours and becomes 2. For 167 hours, 6.96 days become 7,
  // which the second lookup reads as one week.
  const double rounded = std::floor(total / first.seconds + 0.5) * first.seconds;
  if (rounded <= 0) return "zero";
  const IntervalUnit& second = largestHeldBy(rounded);
  // A little slack so that a whole number of units is not lost to the division's rounding.
  const long long count = static_cast<long long>(std::floor(rounded / second.seconds + 1e-9));
  return std::to_string(count) + " " + second.name + (count == 1 ? "" : "s");
}

}  // namespace app::features::profile::details
