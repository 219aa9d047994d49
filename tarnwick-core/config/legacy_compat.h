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

// The same normalisation on a parsed document, in place, for a caller that reads the document on
// (so it is not written and parsed again); says whether anything changed.
hcommon::Result<bool> NormalizeConfigDocumentForLegacyEngine(EngineConfig& root);

}  // namespace tarnwick::config
