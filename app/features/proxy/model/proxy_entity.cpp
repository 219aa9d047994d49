#include "app/features/proxy/model/proxy_entity.h"

#include "base/text.h"

namespace app::features::proxy {

std::string sanitizedTag(std::string_view tag) {
  return std::string(base::trimEnd(tag.substr(0, tag.find("\xC2\xA7"))));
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
