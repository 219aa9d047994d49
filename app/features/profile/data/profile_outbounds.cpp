/*
 * Splits a configuration's outbounds into those a user may edit and those that must stay, and
 * joins them again. One predicate decides for both directions, so what the editor shows is exactly
 * what a merge replaces. The ordered JSON type keeps object keys in their stored order when the
 * text is written back.
 */
#include "app/features/profile/data/profile_outbounds.h"

#include <array>
#include <vector>

namespace app::features::profile {
namespace {

using Json = nlohmann::ordered_json;

bool isOneOf(const Json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (auto n : names) {
    if (text == n) return true;
  }
  return false;
}

}  // namespace

// A missing or null type makes an outbound not editable, while an unknown type is editable. A
// missing tag is no obstacle; only the listed tags exclude.
bool isEditableOutbound(const Json& outbound) {
  if (!outbound.is_object()) return false;
  auto type = outbound.find("type");
  if (type == outbound.end() || type->is_null()) return false;
  if (isOneOf(*type, {"selector", "urltest", "dns", "block"})) return false;
  auto tag = outbound.find("tag");
  return tag == outbound.end() || !isOneOf(*tag, {"direct", "bypass", "direct-fragment"});
}

std::string editorText(std::string_view configuration) {
  if (configuration.empty()) return std::string(configuration);
  Json decoded;
  try {
    decoded = Json::parse(configuration);
  } catch (const Json::exception&) {
    return std::string(configuration);
  }
  Json kept = Json::array();
  if (decoded.is_object() && decoded.contains("outbounds") && decoded["outbounds"].is_array()) {
    for (auto& o : decoded["outbounds"]) {
      if (isEditableOutbound(o)) kept.push_back(o);
    }
  }
  return "{\"outbounds\": " + kept.dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
}

std::expected<std::string, std::string> mergeOutbounds(std::string_view stored,
                                                       std::string_view edited) {
  Json base;
  Json changes;
  try {
    base = Json::parse(stored);
    changes = Json::parse(edited);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string("the configuration is not JSON: ") + e.what());
  }
  if (!base.is_object()) return std::unexpected(std::string("the configuration is not an object"));
  if (!changes.is_object() || !changes.contains("outbounds") || !changes["outbounds"].is_array()) {
    return std::unexpected(std::string("the edited document has no outbounds list"));
  }
  const Json& replacement = changes["outbounds"];
  Json old = base.contains("outbounds") && base["outbounds"].is_array() ? base["outbounds"]
                                                                        : Json::array();
  Json merged = Json::array();
  std::size_t next = 0;
  std::size_t lastSlot = 0;  // where the remaining edited outbounds go: after the last slot
  bool sawSlot = false;
  // Example: old [selector, A, B, direct] with edited [X] gives [selector, X, direct], as B's
  // place closes up. With edited [X, Y, Z] the loop gives [selector, X, Y, direct] and `lastSlot`
  // 3, where Z is then inserted before "direct".
  for (auto& o : old) {
    if (!isEditableOutbound(o)) {
      merged.push_back(o);
      continue;
    }
    sawSlot = true;
    if (next < replacement.size()) merged.push_back(replacement[next++]);
    lastSlot = merged.size();
  }
  // Without an editable outbound in the old list there is no place to follow, so [selector,
  // direct] with edited [X] becomes [selector, direct, X].
  const std::size_t at = sawSlot ? lastSlot : merged.size();
  Json rest = Json::array();
  for (; next < replacement.size(); ++next) rest.push_back(replacement[next]);
  merged.insert(merged.begin() + static_cast<std::ptrdiff_t>(at), rest.begin(), rest.end());
  // Also creates the key when the stored object had none, or replaces a value that was not a list.
  base["outbounds"] = std::move(merged);
  return base.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace app::features::profile
