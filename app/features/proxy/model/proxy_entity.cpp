#include "app/features/proxy/model/proxy_entity.h"

#include "base/text.h"

namespace app::features::proxy {

std::string sanitizedTag(std::string_view tag) {
  const std::string_view name = base::trimEnd(tag.substr(0, tag.find("\xC2\xA7")));
  // A label ends its text at a NUL: the character is shown as U+FFFD, so names that differ
  // after it do not look the same.
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

std::string ProxyItemEntity::toString() const {
  return "ProxyItemEntity(tag: " + tag + ", type: " + singbox::toString(type) +
         ", urlTestDelay: " + std::to_string(urlTestDelay) +
         ", selectedTag: " + selectedTag.value_or("null") + ")";
}

std::string ProxyGroupEntity::toString() const {
  std::string items_;
  for (const auto& item : items) items_ += (items_.empty() ? "" : ", ") + item.toString();
  return "ProxyGroupEntity(tag: " + tag + ", type: " + singbox::toString(type) +
         ", selected: " + selected + ", items: [" + items_ + "])";
}

}  // namespace app::features::proxy
