#include "app/features/proxy/model/proxy_entity.h"

namespace app::features::proxy {

std::string sanitizedTag(std::string_view tag) {
  std::string_view name = tag.substr(0, tag.find("\xC2\xA7"));
  const auto end = name.find_last_not_of(" \t\r\n\f\v");
  return std::string(end == std::string_view::npos ? std::string_view{} : name.substr(0, end + 1));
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
