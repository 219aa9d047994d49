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
#include <string_view>
#include <vector>

#include "engine/option/error.h"
#include "engine/option/options.h"
#include "engine/option/quick_json.h"

namespace engine::option {

// One outbound as the compact text of its encoding, with its tag ("" when it has none).
struct EncodedOutbound {
  std::string tag;
  std::string text;
};

struct StreamedOptions {
  Options options;  // everything but the outbounds: options.outbounds is empty
  std::vector<EncodedOutbound> outbounds;  // their encodings, in order
};

// A configuration's text read as parseOptionsText reads it, except that the items of its
// "outbounds" list are left in `text` (which must outlive it) where the quick reader takes the
// text: `document` then holds an empty list in their place and `outbounds` their places.
struct OutboundsLeftInText {
  nlohmann::ordered_json document;
  std::string_view text;
  detail::DeferredList outbounds;
};
std::expected<OutboundsLeftInText, Error> parseLeavingOutbounds(std::string_view text);

// Decodes `document` strictly, as decodeOptionsJson does. Each outbound, once decoded, is handed
// to `each` (which may change it) and kept as its encoding, its part of the document let go of,
// so only one is typed at a time.
std::expected<StreamedOptions, Error> decodeStreamed(
    nlohmann::ordered_json document, const std::function<void(Outbound&)>& each = {});

// The same for a parsed text, its outbounds each read from the text as the decode comes to them.
std::expected<StreamedOptions, Error> decodeStreamed(
    OutboundsLeftInText parsed, const std::function<void(Outbound&)>& each = {});

// checkOptions on the configuration, typing its outbounds one at a time.
std::expected<void, Error> checkStreamed(const StreamedOptions& options);

// The compact encoding of the configuration. Each outbound's encoding is let go of once written,
// so the text grows while the encodings go.
std::string encodeStreamedText(StreamedOptions options);

}  // namespace engine::option
