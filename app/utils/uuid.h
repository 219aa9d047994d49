// Random version-4 UUIDs in their canonical 36-character lower-case form, and the check that a
// text has that form (8-4-4-4-12 hexadecimal digits) before it goes into a path or URL.
#pragma once

#include <string>
#include <string_view>

namespace app::utils {

std::string randomUuid();
bool isCanonicalUuid(std::string_view text);

}  // namespace app::utils
