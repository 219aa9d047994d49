// Tells a downloaded body that is no profile at all from one that is: a profile is a JSON object or
// array, read as the core reads it (comments skipped, the first value only), or a Clash YAML
// document with a top-level "proxies" or "proxy-providers" key. What else a server may answer with
// (an empty body, an HTML page, plain text) is named, so an update that received it fails and keeps
// the stored profile. Whether a profile has usable servers is the core's judgement, not this
// check's. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace app::features::profile {

// None when `file` holds a profile by the rule above; otherwise what it holds instead, for the
// user ("an empty body", "an HTML page", "text that is neither JSON nor Clash YAML").
std::optional<std::string> notAProfileReason(const std::filesystem::path& file);

}  // namespace app::features::profile
