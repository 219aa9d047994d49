// UUIDs (RFC 4122): new random ones from libuuid, their canonical text form
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (8-4-4-4-12 hexadecimal digits), the check that a text
// has that form before it names a file or goes into a URL, and the reading of a UUID's bytes.
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using Uuid = std::array<std::uint8_t, 16>;

enum class LetterCase { kLower, kUpper };

// A new random (version 4) UUID in the canonical form, lower case.
std::string randomUuid();

// `id` in the canonical form.
std::string uuidText(const Uuid& id, LetterCase letters = LetterCase::kLower);

// True when `text` is 36 characters with hyphens at offsets 8, 13, 18 and 23 and hexadecimal
// digits of either case everywhere else.
bool isCanonicalUuid(std::string_view text);

// The bytes of a UUID written in the canonical form or as 32 hexadecimal digits without hyphens,
// digits of either case; nothing for any other text.
std::optional<Uuid> parseUuid(std::string_view text);

}  // namespace base
