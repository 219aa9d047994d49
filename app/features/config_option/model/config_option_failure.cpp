#include "app/features/config_option/model/config_option_failure.h"

#include "app/core/localization/translated_text.h"

namespace app::features::config_option {
namespace {

std::string errorText(const std::exception_ptr& error) {
  if (!error) return "null";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

core::model::PresentationPair ConfigOptionUnexpectedFailure::present(
    const core::model::Translations& t) const {
  return {core::localization::translatedText(t, "failure.unexpected"), std::nullopt};
}

std::string ConfigOptionUnexpectedFailure::toString() const {
  return "ConfigOptionFailure.unexpected(error: " + errorText(error()) +
         ", stackTrace: " + stackTrace().value_or("null") + ")";
}

core::model::PresentationPair MissingWarpConfigFailure::present(
    const core::model::Translations& t) const {
  return {core::localization::translatedText(t, "config.missingWarpConfig"), std::nullopt};
}

}  // namespace app::features::config_option
