// A fast reader for the JSON text of configurations, building the same document the library
// parser builds (nlohmann::ordered_json, comments skipped) with fewer steps per byte and no
// re-allocation while members are added. It takes only text it can read exactly as the library
// does; anything else (a syntax error, a "\u" escape, a number beyond 64 bits, a byte order mark,
// nesting over the limit) makes it give up, and the caller parses with the library, which then
// reports the error or reads the rarer form in its own way.
#pragma once

#include <nlohmann/json.hpp>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "base/nesting_limit.h"

namespace engine::option::detail {

// Parses `text` into `out` and returns true, or returns false (leaving `out` unspecified) when the
// text is not one the reader takes. Where it returns true, the library parser with comments
// ignored gives an equal document, and no array or object nests deeper than `depthLimit`.
bool quickParseJson(std::string_view text, nlohmann::ordered_json& out,
                    int depthLimit = base::kMaxNestingDepth);

// A list the reader checked but did not build: where each of its items lies in the text.
struct DeferredList {
  bool found = false;                                      // the member was there and a list
  std::vector<std::pair<std::size_t, std::size_t>> items;  // (offset, length) of each item
};

// As quickParseJson for text whose value is an object, except that the list under its member
// `key` is only read through: it stays an empty list in `out`, its items' places go to `list`, and
// each item read alone gives what the whole reader gives for it. Where the member repeats, the
// last one counts, as in the document. With `firstValue`, text after the object is not read (a
// stream read of one value stops there too). False for any other text, as quickParseJson.
bool quickParseJsonDeferring(std::string_view text, std::string_view key,
                             nlohmann::ordered_json& out, DeferredList& list,
                             bool firstValue = false, int depthLimit = base::kMaxNestingDepth);

// As quickParseJson for text whose value is an object, with what follows the object left unread
// (where a stream read of one value stops too). False for any other text, as quickParseJson.
bool quickParseJsonFirstObject(std::string_view text, nlohmann::ordered_json& out,
                               int depthLimit = base::kMaxNestingDepth);

// Empties `document` from the leaves up. The library's destructor first moves the members of
// every object and list into a new list of its own, which costs more than the freeing; emptied
// containers skip that. Levels below `depthLimit` are left to the destructor.
void releaseDocument(nlohmann::ordered_json& document, int depthLimit = base::kMaxNestingDepth);

}  // namespace engine::option::detail
