#include "app/features/auth/data/client_device_id.h"

#include <uuid/uuid.h>

#include <algorithm>

namespace app::features::auth {
namespace {

bool wellFormed(const std::string& id) {
  return id.size() >= 16 && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
         });
}

std::string newUuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

}  // namespace

std::string readOrCreateClientDeviceId(tk::prefs::Preferences& store) {
  if (auto stored = store.getString(kClientDeviceIdKey); stored && wellFormed(*stored)) {
    return *stored;
  }
  std::string id = newUuid();
  if (!store.setString(kClientDeviceIdKey, id)) throw DeviceIdentityError(store.lastWriteError());
  return id;
}

}  // namespace app::features::auth
