// A configuration whose outbounds are held as their JSON encodings and typed one at a time, for
// long lists of servers: a typed outbound takes several times the text it was read from, so a
// subscription of 100,000 servers held typed whole would cost far more than its document. The
// three steps give what decodeOptionsJson, checkOptions and encodeOptionsText (compact) give on
// the same document, messages and bytes alike. Pure functions of their input, like codec.h's.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/option/error.h"
#include "engine/option/options.h"

namespace engine::option {

struct StreamedOptions {
  Options options;  // everything but the outbounds: options.outbounds is empty
  nlohmann::ordered_json outbounds = nlohmann::ordered_json::array();  // their encodings, in order
};

// Decodes `document` strictly, as decodeOptionsJson does. Each outbound, once decoded, is handed
// to `each` (which may change it) and replaced in the document by its encoding, so only one is
// typed at a time.
std::expected<StreamedOptions, Error> decodeStreamed(
    nlohmann::ordered_json document, const std::function<void(Outbound&)>& each = {});

// checkOptions on the configuration, typing its outbounds one at a time.
std::expected<void, Error> checkStreamed(const StreamedOptions& options);

// The compact encoding of the configuration. Each outbound's encoding is let go of once written,
// so the text grows while the encodings go.
std::string encodeStreamedText(StreamedOptions options);

}  // namespace engine::option
