// Standard base64 (the RFC 4648 alphabet with "=" padding), decoded one 4-character group at a
// time, for the readers that need it strictly (profile bodies) or up to the first bad group
// (WARP client ids).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::config {

// Decodes the complete groups at the start of `text` into `out` (appending), stopping before the
// first malformed group and after the first padded one. Returns how many characters were used.
std::size_t decodeBase64Groups(std::string_view text, std::string& out);

}  // namespace tarnwick::config
