// A duration in words, approximately, in its largest whole unit ("10 minutes", "2 hours",
// "30 secondes"), in the app's locale through ICU's measure formatting, so every locale gets its
// own words and plural forms. Thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "app/core/localization/app_locale.h"

namespace app::utils {

// The largest unit of days, hours, minutes and seconds that the duration holds at least once,
// rounded to the nearest whole number of it; below one second, "0 seconds". A negative duration
// counts as zero.
std::string approximateDuration(std::chrono::seconds duration,
                                core::localization::AppLocale locale);

// The ICU locale name of an app locale ("fr", "zh_CN").
std::string icuLocaleName(core::localization::AppLocale locale);

}  // namespace app::utils
