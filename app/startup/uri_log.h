// The records of opening web pages (`UriUtils`) on the app's logger "UriUtils".
#pragma once

#include <string>
#include <string_view>

#include "app/core/logger/logger.h"
#include "app/utils/uri_utils.h"

namespace app::startup {

inline void logUri(utils::UriLogLevel level, std::string_view message, std::string_view error) {
  auto log = core::logger::Logger::named("UriUtils");
  const std::string text = std::string(message) + (error.empty() ? "" : ": " + std::string(error));
  if (level == utils::UriLogLevel::warning) {
    log.warning(text);
  } else {
    log.debug(text);
  }
}

}  // namespace app::startup
