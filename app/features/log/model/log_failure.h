// The failure of the logs feature: only `unexpected`, carrying the error that caused it. Its
// texts are those of the error it carries.
#pragma once

#include <string>

#include "app/core/model/failures.h"

namespace app::features::log {

class LogFailure final : public core::model::UnexpectedFailure {
 public:
  using core::model::UnexpectedFailure::UnexpectedFailure;
  core::model::PresentationPair present(const core::model::Translations& t) const override;
  // "LogFailure.unexpected(error: <error>, stackTrace: <stack trace>)".
  std::string toString() const;
  // Errors compare by their text, stack traces by equality.
  bool operator==(const LogFailure& o) const;
};

}  // namespace app::features::log
