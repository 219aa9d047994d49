// The device identity that sign-in sends: the preference "client_device_id", made once as a
// random version-4 UUID when missing or malformed and kept across runs.
#pragma once

#include <stdexcept>
#include <string>

#include "toolkit/prefs/preferences.h"

namespace app::features::auth {

inline constexpr char kClientDeviceIdKey[] = "client_device_id";

// Names the store's reason (such as a full disk) when it gave one.
class DeviceIdentityError : public std::runtime_error {
 public:
  explicit DeviceIdentityError(const std::string& reason = {})
      : std::runtime_error(reason.empty() ? "Failed to persist device identity"
                                          : "Failed to persist device identity: " + reason) {}
};

// The stored id when it is 16 to 64 letters, digits, "_" or "-"; otherwise a new UUID written
// back. Throws DeviceIdentityError when the store refuses the new id.
std::string readOrCreateClientDeviceId(tk::prefs::Preferences& store);

}  // namespace app::features::auth
