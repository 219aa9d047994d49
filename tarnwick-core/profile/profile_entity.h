// The command line's stored profiles: one `ProfileEntity` per downloaded subscription, kept in the
// key-value table "ProfileEntity" under its id. Not the app's profile records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwick-core/core_msg_options/core_options.h"

namespace tarnwick::profile {

struct ProfileOptions {
  int64_t update_interval = 0;  // milliseconds
};

struct SubscriptionInfo {
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
  int64_t expire = 0;
  std::string web_page_url;
  std::string support_url;
};

struct ProfileEntity {
  static constexpr std::string_view kTableName = "ProfileEntity";
  std::string Id;  // "id": a random version-4 UUID, the record's key
  std::string name;
  std::string url;
  int64_t last_update = 0;  // microseconds since 1970-01-01T00:00:00Z
  std::optional<ProfileOptions> options;
  std::optional<SubscriptionInfo> sub_info;
  core_msg_options::CoreOptions override_core_options;
};

// The stored form: an object of the set fields, the id under "id".
void to_json(nlohmann::json& j, const ProfileEntity& v);
void from_json(const nlohmann::json& j, ProfileEntity& v);

}  // namespace tarnwick::profile
