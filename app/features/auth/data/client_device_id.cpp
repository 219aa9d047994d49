#include "app/features/auth/data/client_device_id.h"

#include <algorithm>

#include "base/uuid.h"

namespace app::features::auth {
namespace {

bool wellFormed(const std::string& id) {
  return id.size() >= 16 && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
         });
}

}  // namespace

std::string readOrCreateClientDeviceId(tk::prefs::Preferences& store) {
  if (auto stored = store.getString(kClientDeviceIdKey); stored && wellFormed(*stored)) {
    return *stored;
  }
  std::string id = base::randomUuid();
  if (!store.setString(kClientDeviceIdKey, id)) throw DeviceIdentityError(store.lastWriteError());
  return id;
}

}  // namespace app::features::auth
