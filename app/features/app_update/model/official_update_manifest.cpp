#include "app/features/app_update/model/official_update_manifest.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include "app/utils/uri.h"

namespace app::features::app_update {
namespace {

constexpr std::array<std::string_view, 13> kChannels = {
    "android_official", "android_play", "android_other_store", "ios_app_store", "ios_testflight",
    "windows_store",    "windows_msix", "windows_portable",    "macos_direct",  "macos_app_store",
    "linux_deb",        "linux_rpm",    "linux_appimage"};

// The channel this build belongs to, a setting of the build.
constexpr std::string_view kBuildChannel = "linux_appimage";

std::string stringOrTypeError(const Json& v, std::string_view name) {
  if (!v.is_string()) {
    throw std::invalid_argument("type '" + std::string(v.type_name()) +
                                "' is not a subtype of type 'String?' of '" + std::string(name) +
                                "'");
  }
  return v.get<std::string>();
}

// A member that must be a string or absent (null counts as absent).
std::optional<std::string> optionalString(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return stringOrTypeError(*it, key);
}

bool isString(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

UpdateAction actionFromJson(const Json& json) {
  if (!isString(json, "type") || !isString(json, "url")) throw FormatError("invalid update action");
  UpdateAction action;
  action.type = json["type"].get<std::string>();
  action.url = json["url"].get<std::string>();
  auto uri = utils::parseUri(action.url);
  if (!uri || uri->scheme.empty()) throw FormatError("invalid update action URL");
  action.notice = optionalString(json, "notice");
  return action;
}

OfficialUpdateChannel channelFromJson(const Json& json) {
  if (!json.is_object()) {
    throw std::invalid_argument("type '" + std::string(json.type_name()) +
                                "' is not a subtype of type 'Map<String, dynamic>'");
  }
  if (!isString(json, "version") || !isString(json, "buildNumber") ||
      !isString(json, "availability")) {
    throw FormatError("invalid update channel");
  }
  OfficialUpdateChannel channel;
  channel.version = json["version"].get<std::string>();
  channel.buildNumber = json["buildNumber"].get<std::string>();
  auto availability = json["availability"].get<std::string>();
  if (availability == "available") {
    channel.availability = UpdateAvailability::available;
  } else if (availability == "unavailable") {
    channel.availability = UpdateAvailability::unavailable;
  } else {
    throw FormatError("invalid update availability: " + availability);
  }
  channel.minimumVersion = optionalString(json, "minimumVersion");
  auto mandatory = json.find("mandatory");
  channel.mandatory = mandatory != json.end() && mandatory->is_boolean() && mandatory->get<bool>();
  auto action = json.find("action");
  if (action != json.end() && action->is_object()) channel.action = actionFromJson(*action);
  return channel;
}

bool isDecimal(std::string_view s) {
  if (s.starts_with('-') || s.starts_with('+')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// Compares two decimal integer texts by value, of any length.
int compareDecimal(std::string_view a, std::string_view b) {
  bool an = a.starts_with('-'), bn = b.starts_with('-');
  auto magnitude = [](std::string_view s) {
    if (s.starts_with('-') || s.starts_with('+')) s.remove_prefix(1);
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  auto x = magnitude(a), y = magnitude(b);
  if (x == "0" && y == "0") return 0;
  if (an != bn) return an ? -1 : 1;
  int c = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : x.compare(y);
  c = c < 0 ? -1 : (c > 0 ? 1 : 0);
  return an ? -c : c;
}

}  // namespace

bool UpdateChannel::isKnown(std::string_view name) {
  return std::find(kChannels.begin(), kChannels.end(), name) != kChannels.end();
}

std::string UpdateChannel::fromSetting(std::string_view setting) {
  return std::string(isKnown(setting) ? setting : std::string_view("linux_appimage"));
}

const std::string& UpdateChannel::current() {
  static const std::string channel = fromSetting(kBuildChannel);
  return channel;
}

int compareBuildNumbers(std::string_view a, std::string_view b) {
  if (isDecimal(a) && isDecimal(b)) return compareDecimal(a, b);
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool OfficialUpdateChannel::isNewerThan(std::string_view appVersion,
                                        std::string_view appBuildNumber) const {
  auto order = SemanticVersion::parse(version) <=> SemanticVersion::parse(appVersion);
  if (order != 0) return order > 0;
  return compareBuildNumbers(buildNumber, appBuildNumber) > 0;
}

bool OfficialUpdateChannel::requiresUpdateFor(std::string_view appVersion) const {
  if (mandatory) return true;
  if (!minimumVersion) return false;
  return SemanticVersion::parse(appVersion) < SemanticVersion::parse(*minimumVersion);
}

OfficialUpdateManifest OfficialUpdateManifest::fromJson(const Json& json) {
  if (!json.is_object()) throw FormatError("invalid update manifest");
  auto schema = json.find("schema");
  if (schema == json.end() || !schema->is_number() || schema->get<double>() != 1) {
    throw FormatError("unsupported update manifest schema");
  }
  auto channels = json.find("channels");
  if (!isString(json, "revision") || channels == json.end() || !channels->is_object()) {
    throw FormatError("invalid update manifest");
  }
  OfficialUpdateManifest manifest;
  manifest.revision = json["revision"].get<std::string>();
  for (auto it = channels->begin(); it != channels->end(); ++it) {
    manifest.channels[it.key()] =
        std::make_shared<const OfficialUpdateChannel>(channelFromJson(it.value()));
  }
  return manifest;
}

Json OfficialUpdateManifest::toJson() const {
  Json channelsJson = Json::object();
  for (const auto& [name, c] : channels) {
    Json action = nullptr;
    if (c->action) {
      action = Json{{"type", c->action->type}, {"url", c->action->url}};
      if (c->action->notice) action["notice"] = *c->action->notice;
    }
    channelsJson[name] =
        Json{{"version", c->version},
             {"buildNumber", c->buildNumber},
             {"availability",
              c->availability == UpdateAvailability::available ? "available" : "unavailable"},
             {"minimumVersion", c->minimumVersion ? Json(*c->minimumVersion) : Json(nullptr)},
             {"mandatory", c->mandatory},
             {"action", action}};
  }
  return Json{{"schema", 1}, {"revision", revision}, {"channels", channelsJson}};
}

}  // namespace app::features::app_update
