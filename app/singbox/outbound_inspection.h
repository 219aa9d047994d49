// Reading a profile configuration's outbounds: the tag map, the leaf a group resolves to, the
// server the profile uses first, and the endpoint, port and TLS settings of an outbound. Pure
// functions over JSON; a "tag", "type" or "default" that is present but not text throws
// OutboundInspectionError.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace app::singbox {

class OutboundInspectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The objects of a configuration's top-level "outbounds" with a non-blank text "tag", by trimmed
// tag (a later object replaces an earlier one of the same tag), and the tags in file order
// (repeats kept). The map points into the document rather than copying its servers.
using OutboundMap = std::map<std::string, const nlohmann::json*>;
struct ProfileOutbounds {
  OutboundMap byTag;
  std::vector<std::string> order;
  // The document `byTag` points into when it was given up by the caller; none when it points
  // into the caller's.
  std::shared_ptr<const nlohmann::json> document;

  // Nothing when `config` is not an object or has no "outbounds" list. The result points into
  // `config`, which outlives it.
  static std::optional<ProfileOutbounds> fromConfig(const nlohmann::json& config);
  // The same, keeping the document the caller is done with.
  static std::optional<ProfileOutbounds> fromConfig(nlohmann::json&& config);
  const nlohmann::json* find(const std::string& tag) const;
};

// The outbound's "type", trimmed and lower-cased; empty when absent.
std::string outboundType(const nlohmann::json& outbound);
bool isGroupType(const std::string& type);  // "selector" or "urltest"

// The leaf `tag` resolves to, depth first, a group's "default" before its members; a tag that
// names no outbound is its own leaf, a group whose members give nothing is its own leaf, and a
// tag met again under the same `visited` set (a cycle) gives nothing.
std::optional<std::string> resolveLeafOutboundTag(const std::string& tag, const OutboundMap& map,
                                                  std::set<std::string>* visited = nullptr);

// The tag of the server the profile uses first: the leaf of "select", of "auto", then of every
// tag in file order, the first that names an outbound of the profile.
std::optional<std::string> findSelectedServer(const ProfileOutbounds& outbounds);

std::optional<std::string> extractOutboundEndpoint(const nlohmann::json* outbound);
// A text itself; in objects and lists, the first non-blank value of "server", "address", "host",
// "hostname" or "endpoint" (an object's own keys before its nested values). Other texts never
// count, so an outbound without an endpoint gives nothing rather than its "type".
std::optional<std::string> findEndpointValue(const nlohmann::json& value);
std::optional<long long> extractOutboundPort(const nlohmann::json* outbound);
std::optional<std::string> extractTlsServerName(const nlohmann::json* outbound);
bool isTlsEnabledOutbound(const nlohmann::json* outbound);

// The host of an endpoint written as an address, a URI, "host:port" or "[v6]:port".
std::optional<std::string> normalizeLookupHost(const std::string& endpoint);

}  // namespace app::singbox
