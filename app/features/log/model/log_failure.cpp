#include "app/features/log/model/log_failure.h"

#include "app/core/localization/translated_text.h"
#include "app/core/logger/logger.h"

namespace app::features::log {
namespace {

std::string errorText(const std::exception_ptr& e) {
  return e ? core::logger::describeError(e) : std::string("null");
}

}  // namespace

core::model::PresentationPair LogFailure::present(const core::model::Translations& t) const {
  // The error presenter shows the carried error's own texts in place of these.
  return {core::localization::translatedText(t, "failure.unexpected"), std::nullopt};
}

std::string LogFailure::toString() const {
  return "LogFailure.unexpected(error: " + errorText(error()) +
         ", stackTrace: " + stackTrace().value_or("null") + ")";
}

bool LogFailure::operator==(const LogFailure& o) const {
  return static_cast<bool>(error()) == static_cast<bool>(o.error()) &&
         errorText(error()) == errorText(o.error()) && stackTrace() == o.stackTrace();
}

}  // namespace app::features::log
