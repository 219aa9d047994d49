// UUIDs (RFC 4122): new random ones from libuuid, name-based ones (version 5), their canonical
// text form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (8-4-4-4-12 hexadecimal digits), the check
// that a text has that form before it names a file or goes into a URL, and the reading of a
// UUID's bytes. Thread-safe.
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

// The name-based UUID (version 5: SHA-1 of the namespace's bytes and the name's) of `name` in
// `space`.
Uuid nameBasedUuid(const Uuid& space, std::string_view name);

// The UUID a proxy user id stands for: the id itself when parseUuid reads it, otherwise the
// name-based UUID of the text in the all-zero namespace, the common mapping of user ids written
// as plain words. Nothing for an empty text.
std::optional<Uuid> userIdUuid(std::string_view text);

}  // namespace base
