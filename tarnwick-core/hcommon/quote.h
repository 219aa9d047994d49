// The one quoting of texts in the core: the text in double quotes with '"', '\\', newline,
// carriage return and tab escaped by a backslash and other control bytes as "\xHH".
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::hcommon {

// What becomes of bytes from 0x80 up.
enum class HighBytes {
  Kept,              // copied as they are (error messages show names and values as given)
  EscapeInvalidUtf8  // well-formed UTF-8 sequences copied, any other such byte as "\xHH"
};

std::string Quote(std::string_view text, HighBytes high = HighBytes::Kept);

}  // namespace tarnwick::hcommon
