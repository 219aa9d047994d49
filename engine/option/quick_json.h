// A fast reader for the JSON text of configurations, building the same document the library
// parser builds (nlohmann::ordered_json, comments skipped) with fewer steps per byte and no
// re-allocation while members are added. It takes only text it can read exactly as the library
// does; anything else (a syntax error, a "\u" escape, a number beyond 64 bits, a byte order mark,
// nesting over the limit) makes it give up, and the caller parses with the library, which then
// reports the error or reads the rarer form in its own way.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/nesting_limit.h"

namespace engine::option::detail {

// Parses `text` into `out` and returns true, or returns false (leaving `out` unspecified) when the
// text is not one the reader takes. Where it returns true, the library parser with comments
// ignored gives an equal document, and no array or object nests deeper than `depthLimit`.
bool quickParseJson(std::string_view text, nlohmann::ordered_json& out,
                    int depthLimit = base::kMaxNestingDepth);

// Empties `document` from the leaves up. The library's destructor first moves the members of
// every object and list into a new list of its own, which costs more than the freeing; emptied
// containers skip that. Levels below `depthLimit` are left to the destructor.
void releaseDocument(nlohmann::ordered_json& document, int depthLimit = base::kMaxNestingDepth);

}  // namespace engine::option::detail
