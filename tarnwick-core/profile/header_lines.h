// Header-like comment lines of a subscription body: a profile may carry its title, update
// interval and user info as lines such as "#profile-title: My List" or "//profile-update-interval:
// 12" near its top, in place of (or over) the HTTP headers. Pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "tarnwick-core/hcommon/request.h"

namespace tarnwick::profile {

using hcommon::request::HeaderMap;

// Standard base64 with padding; line breaks inside the text are ignored. Returns false at the
// first invalid group, with the bytes of the groups before it in `out`.
bool DecodeStdBase64(std::string_view text, std::string& out);

// Lower-case name to value of the header-like lines among the first 29 lines of `body` (or of
// its base64 decoding when the whole body is base64). The last line examined must end with a
// newline; a later line of the same name wins.
std::map<std::string, std::string> parseHeadersFromContent(std::string_view body);

// Writes each line of `lines` into `headers` under its canonical name, replacing what was there.
void MergeHeaderLines(const std::map<std::string, std::string>& lines, HeaderMap& headers);

}  // namespace tarnwick::profile
