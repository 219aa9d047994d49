// Filling a downloaded profile's record from its response headers (with the body's header-like
// lines merged in): name, update interval, subscription figures and pages, override options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick-core/hcommon/request.h"
#include "tarnwick-core/profile/profile_entity.h"

namespace tarnwick::profile {

using hcommon::request::HeaderMap;

// Sets `name` (only when the record has none), `options`, `sub_info` and
// `override_core_options` from `headers`; `profile.url` must be set before.
void Parse(ProfileEntity& profile, const HeaderMap& headers);

// The override options a profile's headers may carry: no header sets any of them.
core_msg_options::CoreOptions GetOverridableCoreOptions(const HeaderMap& headers);

// A duration text ("12h", "1h30m", "1.5h", "-2m") as milliseconds; none when it does not read.
std::optional<int64_t> ParseDurationMs(std::string_view text);

}  // namespace tarnwick::profile
