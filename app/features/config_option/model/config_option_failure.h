// The failures of the core options: building the document failed (`unexpected`, carrying the
// error), or WARP is asked for without its configuration (`missingWarp`, no program fault).
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "app/core/model/failures.h"

namespace app::features::config_option {

class ConfigOptionFailure : public virtual core::model::Failure {
 public:
  virtual std::string toString() const = 0;
};

class ConfigOptionUnexpectedFailure final : public ConfigOptionFailure,
                                            public core::model::UnexpectedFailure {
 public:
  using core::model::UnexpectedFailure::UnexpectedFailure;
  core::model::PresentationPair present(const core::model::Translations& t) const override;
  // "ConfigOptionFailure.unexpected(error: <error>, stackTrace: <stack trace>)".
  std::string toString() const override;
  bool operator==(const ConfigOptionUnexpectedFailure& o) const {
    return error() == o.error() && stackTrace() == o.stackTrace();
  }
};

class MissingWarpConfigFailure final : public ConfigOptionFailure,
                                       public core::model::ExpectedFailure {
 public:
  core::model::PresentationPair present(const core::model::Translations& t) const override;
  std::string toString() const override { return "ConfigOptionFailure.missingWarp()"; }
  bool operator==(const MissingWarpConfigFailure&) const { return true; }
};

}  // namespace app::features::config_option
