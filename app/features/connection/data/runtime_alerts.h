// Friendly explanations read from the engine's log: a line about opening a connection through a
// proxy outbound that failed in a known way becomes a fixed `FriendlyConnectionError` inside an
// unexpected failure ("Node connection was refused.", ...). The text of the line never reaches
// the alert. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/features/connection/model/connection_failure.h"

namespace app::features::connection {

// The alert of one log line, or none.
std::optional<FriendlyConnectionError> runtimeAlertFromLine(std::string_view line);
// The alert of the newest line (of `lines`, oldest first) that has one, as a failure; null when
// none has.
ConnectionFailurePtr mapRuntimeAlert(const std::vector<std::string>& lines);

}  // namespace app::features::connection
