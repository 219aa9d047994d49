#include "app/singbox/outbound_inspection.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "app/core/utils/ip_utils.h"
#include "app/utils/uri.h"
#include "base/text.h"

namespace app::singbox {

using nlohmann::json;

namespace {

// The text of an optional text member; a member of another kind throws.
std::optional<std::string> textMember(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw OutboundInspectionError(std::string("outbound \"") + key + "\" is not text");
  }
  return it->get<std::string>();
}

std::optional<long long> parseInteger(std::string_view text) {
  long long value = 0;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> uriHost(const std::string& text) {
  const auto uri = utils::parseUri(text);
  if (!uri || !uri->host) return std::nullopt;
  std::string host(base::trim(*uri->host));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return std::nullopt;
  return host;
}

std::optional<ProfileOutbounds> collectOutbounds(const json& config) {
  if (!config.is_object()) return std::nullopt;
  const auto list = config.find("outbounds");
  if (list == config.end() || !list->is_array()) return std::nullopt;
  ProfileOutbounds out;
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    const auto tag = textMember(element, "tag");
    if (!tag) continue;
    const std::string key(base::trim(*tag));
    if (key.empty()) continue;
    out.byTag[key] = &element;
    out.order.push_back(key);
  }
  return out;
}

}  // namespace

std::optional<ProfileOutbounds> ProfileOutbounds::fromConfig(const json& config) {
  return collectOutbounds(config);
}

std::optional<ProfileOutbounds> ProfileOutbounds::fromConfig(json&& config) {
  auto document = std::make_shared<const json>(std::move(config));
  auto out = collectOutbounds(*document);
  if (out) out->document = std::move(document);
  return out;
}

const json* ProfileOutbounds::find(const std::string& tag) const {
  const auto it = byTag.find(tag);
  return it == byTag.end() ? nullptr : it->second;
}

std::string outboundType(const json& outbound) {
  std::string type(base::trim(textMember(outbound, "type").value_or("")));
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type;
}

bool isGroupType(const std::string& type) { return type == "selector" || type == "urltest"; }

std::optional<std::string> resolveLeafOutboundTag(const std::string& rawTag, const OutboundMap& map,
                                                  std::set<std::string>* visited) {
  std::set<std::string> fresh;
  if (!visited) visited = &fresh;
  const std::string tag(base::trim(rawTag));
  if (tag.empty()) return std::nullopt;
  if (!visited->insert(tag).second) return std::nullopt;
  const auto it = map.find(tag);
  if (it == map.end()) return tag;
  const json& outbound = *it->second;
  if (!isGroupType(outboundType(outbound))) return tag;
  const std::string def(base::trim(textMember(outbound, "default").value_or("")));
  if (!def.empty()) {
    if (auto leaf = resolveLeafOutboundTag(def, map, visited); leaf && !leaf->empty()) return leaf;
  }
  const auto members = outbound.find("outbounds");
  if (members == outbound.end() || !members->is_array()) return tag;
  for (const auto& member : *members) {
    if (!member.is_string()) continue;
    const std::string name(base::trim(member.get<std::string>()));
    if (name.empty()) continue;
    if (auto leaf = resolveLeafOutboundTag(name, map, visited); leaf && !leaf->empty()) return leaf;
  }
  return tag;
}

std::optional<std::string> findSelectedServer(const ProfileOutbounds& outbounds) {
  if (outbounds.byTag.empty()) return std::nullopt;
  std::vector<std::string> candidates = {"select", "auto"};
  candidates.insert(candidates.end(), outbounds.order.begin(), outbounds.order.end());
  for (const auto& candidate : candidates) {
    const auto leaf = resolveLeafOutboundTag(candidate, outbounds.byTag);
    if (leaf && !leaf->empty() && outbounds.byTag.contains(*leaf)) return leaf;
  }
  return std::nullopt;
}

std::optional<std::string> extractOutboundEndpoint(const json* outbound) {
  if (!outbound) return std::nullopt;
  return findEndpointValue(*outbound);
}

namespace {

constexpr const char* kEndpointKeys[] = {"server", "address", "host", "hostname", "endpoint"};

// Only the values of the endpoint keys count: a text elsewhere ("type", "method", a password) is
// no address, so nested objects and lists are searched but their other texts are not taken.
std::optional<std::string> findKeyedEndpoint(const json& value) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto found = findKeyedEndpoint(element)) return found;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  for (const char* key : kEndpointKeys) {
    const auto it = value.find(key);
    if (it != value.end() && it->is_string()) {
      std::string text(base::trim(it->get<std::string>()));
      if (!text.empty()) return text;
    }
  }
  for (const auto& [key, member] : value.items()) {
    if (auto found = findKeyedEndpoint(member)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> findEndpointValue(const json& value) {
  if (value.is_string()) {
    std::string text(base::trim(value.get<std::string>()));
    if (text.empty()) return std::nullopt;
    return text;
  }
  return findKeyedEndpoint(value);
}

std::optional<long long> extractOutboundPort(const json* outbound) {
  if (!outbound || !outbound->is_object()) return std::nullopt;
  for (const char* key : {"server_port", "port"}) {
    const auto it = outbound->find(key);
    if (it == outbound->end()) continue;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_string()) {
      if (auto n = parseInteger(std::string(base::trim(it->get<std::string>())))) return n;
    }
  }
  return std::nullopt;
}

std::optional<std::string> extractTlsServerName(const json* outbound) {
  if (!outbound || !outbound->is_object()) return std::nullopt;
  const auto tls = outbound->find("tls");
  if (tls == outbound->end() || !tls->is_object()) return std::nullopt;
  const auto name = tls->find("server_name");
  if (name == tls->end() || name->is_null()) return std::nullopt;
  std::string text(base::trim(name->is_string() ? name->get<std::string>() : name->dump()));
  if (text.empty()) return std::nullopt;
  return text;
}

bool isTlsEnabledOutbound(const json* outbound) {
  if (!outbound || !outbound->is_object()) return false;
  const auto tls = outbound->find("tls");
  if (tls == outbound->end() || !tls->is_object()) return false;
  const auto enabled = tls->find("enabled");
  if (enabled == tls->end()) return true;
  if (enabled->is_boolean()) return enabled->get<bool>();
  if (enabled->is_string()) {
    std::string text = enabled->get<std::string>();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text == "true";
  }
  return true;
}

std::optional<std::string> normalizeLookupHost(const std::string& endpoint) {
  const std::string text(base::trim(endpoint));
  if (text.empty()) return std::nullopt;
  if (auto ip = core::utils::parseIpAddress(text)) return ip->text();
  if (auto host = uriHost(text)) return host;
  if (auto host = uriHost("tcp://" + text)) return host;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close != std::string::npos && close > 1) {
      std::string inside(base::trim(std::string_view(text).substr(1, close - 1)));
      if (!inside.empty()) return inside;
    }
  }
  const auto colon = text.rfind(':');
  if (colon != std::string::npos && colon > 0 && colon + 1 < text.size() &&
      parseInteger(std::string_view(text).substr(colon + 1))) {
    std::string before(base::trim(std::string_view(text).substr(0, colon)));
    if (!before.empty()) return before;
  }
  return text;
}

}  // namespace app::singbox
