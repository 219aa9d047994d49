// The update manifest: the publisher's revision and, per distribution channel, the current
// release with its availability, minimum version, mandatory flag and the action that gets it.
// `fromJson` checks the whole document (one bad channel fails it, whichever channel it is) and
// throws FormatError with the exact message of each rule, or std::invalid_argument for a member
// of the wrong JSON type; `toJson` writes the form the app caches, members in a fixed order.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/features/app_update/model/semantic_version.h"

namespace app::features::app_update {

using Json = nlohmann::ordered_json;

enum class UpdateAvailability { available, unavailable };

// The distribution channel names a manifest may hold; this build reads "linux_appimage".
struct UpdateChannel {
  static bool isKnown(std::string_view name);
  // `setting` when it is a known name, else "linux_appimage".
  static std::string fromSetting(std::string_view setting);
  static const std::string& current();
};

struct UpdateAction {
  std::string type;
  std::string url;  // absolute: it has a scheme
  std::optional<std::string> notice;
};

struct OfficialUpdateChannel {
  std::string version;
  std::string buildNumber;
  UpdateAvailability availability = UpdateAvailability::unavailable;
  std::optional<std::string> minimumVersion;
  bool mandatory = false;
  std::optional<UpdateAction> action;

  // version + "+" + buildNumber, e.g. "1.4.0+52".
  std::string identity() const { return version + "+" + buildNumber; }
  // Newer by version precedence, or by build number when the versions are equal. Throws
  // FormatError when a version does not parse.
  bool isNewerThan(std::string_view appVersion, std::string_view appBuildNumber) const;
  // Mandatory, or the app's version below the minimum. Throws FormatError as above.
  bool requiresUpdateFor(std::string_view appVersion) const;
};

struct OfficialUpdateManifest {
  std::string revision;
  // Shared so that a state can name "this very entry".
  std::map<std::string, std::shared_ptr<const OfficialUpdateChannel>> channels;

  static OfficialUpdateManifest fromJson(const Json& json);
  Json toJson() const;
};

// Decimal integers compare by value, anything else by character codes.
int compareBuildNumbers(std::string_view a, std::string_view b);

}  // namespace app::features::app_update
