#include "app/features/app_update/model/app_update_failure.h"

#include "app/core/localization/translated_text.h"
#include "app/core/logger/logger.h"

namespace app::features::app_update {
namespace {

std::string errorText(const std::exception_ptr& e) {
  return e ? core::logger::describeError(e) : std::string("null");
}

}  // namespace

core::model::PresentationPair AppUpdateUnexpectedFailure::present(
    const core::model::Translations& t) const {
  return {core::localization::translatedText(t, "failure.unexpected"), std::nullopt};
}

std::string AppUpdateUnexpectedFailure::toString() const {
  return "AppUpdateFailure.unexpected(error: " + errorText(error()) +
         ", stackTrace: " + stackTrace().value_or("null") + ")";
}

bool AppUpdateUnexpectedFailure::operator==(const AppUpdateUnexpectedFailure& o) const {
  return static_cast<bool>(error()) == static_cast<bool>(o.error()) &&
         errorText(error()) == errorText(o.error()) && stackTrace() == o.stackTrace();
}

}  // namespace app::features::app_update
