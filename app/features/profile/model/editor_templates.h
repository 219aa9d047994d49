// The constant data of the outbound editor: outbound templates appended to "config.outbounds",
// snippets merged into objects at three key paths, drop-down value lists by key path, and the
// simple values of the "Insert" menu. Everything is ordered as menus show it and handed out as
// copies, so edits in a document never reach the constants.
//
// The templates hold sample credentials only as placeholders of the right form; `instantiate`
// replaces every one of them with fresh random values, so no built-in password or key is ever
// inserted into a profile.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app::features::profile::details {

using Json = nlohmann::ordered_json;

// Fills its buffer with random bytes.
using RandomBytes = std::function<void(std::span<unsigned char>)>;
// The kernel's random source (getrandom).
void systemRandomBytes(std::span<unsigned char> out);

struct SnippetGroup {
  std::string keyPath;  // the key path of the objects the group extends
  std::vector<std::pair<std::string, Json>> snippets;
};

class EditorTemplates {
 public:
  // The template names in menu order.
  static const std::vector<std::string>& templateNames();
  // The constant template (with its placeholder credentials), or none.
  static std::optional<Json> templateNamed(std::string_view name);
  // A copy of the template with fresh credentials drawn from `random`, or none.
  static std::optional<Json> instantiate(std::string_view name,
                                         const RandomBytes& random = systemRandomBytes);

  static const std::vector<SnippetGroup>& snippetGroups();
  // The snippet of a group, or none.
  static std::optional<Json> snippet(std::string_view groupKeyPath, std::string_view name);

  // The drop-down texts for values at `keyPath`, or none.
  static const std::vector<std::string>* valueList(std::string_view keyPath);

  // "string", "num" and "bool" give "", 0 and false; "map" and "list" an empty object and array.
  static std::optional<Json> simpleValue(std::string_view menuValue);
};

}  // namespace app::features::profile::details
