// The outcome of the update check. Two states are equal when they are the same variant with the
// very same channel entry (entries have no value equality) or equal failures.
#pragma once

#include <memory>
#include <string>

#include "app/features/app_update/model/app_update_failure.h"
#include "app/features/app_update/model/official_update_manifest.h"

namespace app::features::app_update {

struct AppUpdateState {
  enum class Kind {
    initial,       // no check yet
    checking,      // a check runs
    available,     // a newer release may be installed
    required,      // a newer release must be installed
    deferred,      // newer, optional, and "Later" has not ended
    ignored,       // newer, optional, and the user ignored exactly this release
    error,         // the check failed
    unavailable,   // no usable entry for this build's channel
    notAvailable,  // the running build is the newest
  };
  Kind kind = Kind::initial;
  std::shared_ptr<const OfficialUpdateChannel> versionInfo;   // available .. ignored
  std::shared_ptr<const AppUpdateUnexpectedFailure> failure;  // error

  static AppUpdateState of(Kind kind, std::shared_ptr<const OfficialUpdateChannel> entry = {}) {
    return {kind, std::move(entry), nullptr};
  }
  static AppUpdateState error(std::shared_ptr<const AppUpdateUnexpectedFailure> f) {
    return {Kind::error, nullptr, std::move(f)};
  }
  bool operator==(const AppUpdateState& o) const {
    if (kind != o.kind || versionInfo != o.versionInfo) return false;
    if (!failure || !o.failure) return failure == o.failure;
    return *failure == *o.failure;
  }
};

}  // namespace app::features::app_update
