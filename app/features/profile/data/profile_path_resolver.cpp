#include "app/features/profile/data/profile_path_resolver.h"

#include <uuid/uuid.h>

#include <cctype>

namespace app::features::profile {

bool isUuidShaped(std::string_view id) {
  static constexpr std::size_t kDashes[] = {8, 13, 18, 23};
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3];
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

std::string newProfileId() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

std::filesystem::path ProfilePathResolver::file(const std::string& id) const {
  if (!isUuidShaped(id)) throw InvalidProfileIdError(id);
  return directory() / (id + ".json");
}

std::filesystem::path ProfilePathResolver::tempFile(const std::string& id) const {
  if (!isUuidShaped(id)) throw InvalidProfileIdError(id);
  return directory() / (id + ".tmp.json");
}

}  // namespace app::features::profile
