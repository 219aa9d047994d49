// Base64 text forms of bytes (RFC 4648). Encoding: the standard alphabet with "=" padding, or the
// URL-safe alphabet without padding. Decoding comes in two strictnesses: the whole text as one
// canonical standard base64 value, or the complete standard groups at its start, each read on its
// own (for readers that take a base64 prefix, or accept groups with stray low bits).
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class Base64Form {
  kStandard,          // "+/" with "=" padding
  kUrlSafeNoPadding,  // "-_", no padding
};

std::string base64Encode(std::span<const std::uint8_t> data,
                         Base64Form form = Base64Form::kStandard);
std::string base64Encode(std::string_view bytes, Base64Form form = Base64Form::kStandard);

// The bytes of `text`, standard base64 with its padding and nothing else (no white space, no
// unused bits set). Throws std::invalid_argument on anything else.
std::vector<std::uint8_t> base64Decode(std::string_view text);

// Decodes the complete standard groups at the start of `text` into `out` (appending), stopping
// before the first malformed group and after the first padded one; the unused low bits of a
// padded group are ignored. Returns how many characters were used.
std::size_t base64DecodeGroups(std::string_view text, std::string& out);

}  // namespace base
