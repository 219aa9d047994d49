// Log lines and texts handed to other programs are UTF-8: messages may quote bytes of a binary
// file, a hostile server or a client, and viewers and JSON encoders take only valid text.
#pragma once

#include <string>
#include <string_view>

namespace engine::log {

// `text` with every byte that does not begin a well-formed UTF-8 sequence (overlong forms,
// surrogates and code points past U+10FFFF included) replaced by U+FFFD; valid text unchanged.
std::string validUtf8(std::string_view text);

}  // namespace engine::log
