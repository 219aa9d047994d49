#include "app/utils/duration_words.h"

#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/unistr.h>

#include <memory>

namespace app::utils {
namespace {

struct Unit {
  std::chrono::seconds length;
  icu::MeasureUnit* (*make)(UErrorCode&);
};

// Largest first.
const Unit kDurationUnits[] = {
    {std::chrono::hours(24), &icu::MeasureUnit::createDay},
    {std::chrono::hours(1), &icu::MeasureUnit::createHour},
    {std::chrono::minutes(1), &icu::MeasureUnit::createMinute},
    {std::chrono::seconds(1), &icu::MeasureUnit::createSecond},
};

}  // namespace

std::string icuLocaleName(core::localization::AppLocale locale) {
  std::string name(core::localization::languageCode(locale));
  if (auto country = core::localization::countryCode(locale)) {
    name += "_" + std::string(*country);
  }
  return name;
}

std::string approximateDuration(std::chrono::seconds duration,
                                core::localization::AppLocale locale) {
  if (duration.count() < 0) duration = std::chrono::seconds(0);
  const Unit* unit = &kDurationUnits[std::size(kDurationUnits) - 1];
  for (const Unit& u : kDurationUnits) {
    if (duration >= u.length) {
      unit = &u;
      break;
    }
  }
  const auto count = (duration.count() + unit->length.count() / 2) / unit->length.count();

  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale icuLocale(icuLocaleName(locale).c_str());
  icu::MeasureFormat format(icuLocale, UMEASFMT_WIDTH_WIDE, status);
  icu::MeasureUnit* measureUnit = unit->make(status);
  if (U_FAILURE(status) || measureUnit == nullptr) {
    delete measureUnit;
    return std::to_string(count);
  }
  // The measure owns its unit.
  icu::Measure measure(icu::Formattable(static_cast<int64_t>(count)), measureUnit, status);
  icu::UnicodeString text;
  icu::FieldPosition position;
  format.formatMeasures(&measure, 1, text, position, status);
  if (U_FAILURE(status)) return std::to_string(count);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace app::utils
