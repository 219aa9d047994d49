#include "base/uuid.h"

#include <uuid/uuid.h>

namespace base {
namespace {

constexpr bool isHyphenOffset(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string randomUuid() {
  Uuid id;
  uuid_generate_random(id.data());
  return uuidText(id);
}

std::string uuidText(const Uuid& id, LetterCase letters) {
  char text[37];
  if (letters == LetterCase::kUpper) {
    uuid_unparse_upper(id.data(), text);
  } else {
    uuid_unparse_lower(id.data(), text);
  }
  return text;
}

bool isCanonicalUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHyphenOffset(i) ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

std::optional<Uuid> parseUuid(std::string_view text) {
  std::string canonical(text);
  if (canonical.size() == 32) {
    for (std::size_t at : {8, 13, 18, 23}) canonical.insert(at, 1, '-');
  }
  Uuid out;
  if (!isCanonicalUuid(canonical) || uuid_parse(canonical.c_str(), out.data()) != 0) {
    return std::nullopt;
  }
  return out;
}

Uuid nameBasedUuid(const Uuid& space, std::string_view name) {
  Uuid out;
  uuid_generate_sha1(out.data(), space.data(), name.data(), name.size());
  return out;
}

std::optional<Uuid> userIdUuid(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (auto id = parseUuid(text)) return id;
  return nameBasedUuid(Uuid{}, text);
}

}  // namespace base
