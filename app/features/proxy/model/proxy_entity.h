// The app's records of an outbound group and its members, as the proxies lists show them:
// immutable values with value equality. A member's display name is its tag up to the first
// section sign (U+00A7), trailing blanks removed, a NUL in it shown as U+FFFD (a label would end
// there); a tag holding "§hide§" marks a hidden node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/singbox/proxy_type.h"

namespace app::features::proxy {

using singbox::ProxyType;

inline constexpr std::string_view kHideMarker = "\xC2\xA7hide\xC2\xA7";

// `tag` up to its first section sign, right-trimmed, each NUL shown as U+FFFD.
std::string sanitizedTag(std::string_view tag);
inline bool isHiddenTag(std::string_view tag) { return tag.find(kHideMarker) != tag.npos; }

struct ProxyItemEntity {
  std::string tag;
  ProxyType type = ProxyType::unknown;
  std::int64_t urlTestDelay = 0;           // milliseconds; 0 when not tested
  std::optional<std::string> selectedTag;  // when the member is itself a group

  std::string name() const { return sanitizedTag(tag); }
  std::optional<std::string> selectedName() const {
    return selectedTag ? std::optional(sanitizedTag(*selectedTag)) : std::nullopt;
  }
  bool operator==(const ProxyItemEntity&) const = default;
  std::string toString() const;
};

struct ProxyGroupEntity {
  std::string tag;
  ProxyType type = ProxyType::unknown;
  std::string selected;
  std::vector<ProxyItemEntity> items;

  bool operator==(const ProxyGroupEntity&) const = default;
  std::string toString() const;
};

}  // namespace app::features::proxy
