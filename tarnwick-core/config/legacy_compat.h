// The older-format normalisation: brings an engine configuration text into the form the legacy
// path keeps compatible with. DNS servers in the typed form get an "address" and lose the keys the
// older form lacks, DNS rule actions become servers and plain rules, and the route keeps only the
// keys of the older form. A text that needs no change comes back byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick-core/config/engine_config.h"
#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::config {

hcommon::Result<std::string> NormalizeConfigForLegacyEngine(std::string_view text);

// The same normalisation, giving the parsed and normalised document itself (for a caller that
// reads it on, so the text is not written and parsed again); `changed`, when given, says whether
// the normalisation changed anything.
hcommon::Result<EngineConfig> NormalizeConfigDocumentForLegacyEngine(std::string_view text,
                                                                     bool* changed = nullptr);

}  // namespace tarnwick::config
