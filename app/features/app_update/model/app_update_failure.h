// The failure of the update feature: only `unexpected`, carrying the error (or none) that
// caused it. Its texts are the generic "Unexpected Error"; the error presenter shows the carried
// error's own texts instead when there is one.
#pragma once

#include <string>

#include "app/core/model/failures.h"

namespace app::features::app_update {

class AppUpdateUnexpectedFailure final : public core::model::UnexpectedFailure {
 public:
  using core::model::UnexpectedFailure::UnexpectedFailure;
  core::model::PresentationPair present(const core::model::Translations& t) const override;
  // "AppUpdateFailure.unexpected(error: <error>, stackTrace: <stack trace>)".
  std::string toString() const;
  // Errors compare by their text, stack traces by equality.
  bool operator==(const AppUpdateUnexpectedFailure& o) const;
};

}  // namespace app::features::app_update
