#include "app/features/config_option/model/config_option_failure.h"

#include "app/core/localization/translated_text.h"
#include "app/core/logger/logger.h"

namespace app::features::config_option {

core::model::PresentationPair ConfigOptionUnexpectedFailure::present(
    const core::model::Translations& t) const {
  return {core::localization::translatedText(t, "failure.unexpected"), std::nullopt};
}

std::string ConfigOptionUnexpectedFailure::toString() const {
  // The error's own text, as the logger records it; "null" without one.
  const std::string errorText = error() ? core::logger::describeError(error()) : "null";
  return "ConfigOptionFailure.unexpected(error: " + errorText +
         ", stackTrace: " + stackTrace().value_or("null") + ")";
}

core::model::PresentationPair MissingWarpConfigFailure::present(
    const core::model::Translations& t) const {
  return {core::localization::translatedText(t, "config.missingWarpConfig"), std::nullopt};
}

}  // namespace app::features::config_option
