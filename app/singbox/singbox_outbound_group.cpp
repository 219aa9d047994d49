#include "app/singbox/singbox_outbound_group.h"

#include <functional>

namespace app::singbox {

nlohmann::ordered_json SingboxOutboundGroupItem::toJson() const {
  return {{"tag", tag}, {"type", proxyTypeName(type)}, {"url-test-delay", urlTestDelay}};
}

std::string SingboxOutboundGroupItem::toString() const {
  return "SingboxOutboundGroupItem(tag: " + tag + ", type: " + singbox::toString(type) +
         ", urlTestDelay: " + std::to_string(urlTestDelay) + ")";
}

std::size_t SingboxOutboundGroupItem::hash() const {
  std::size_t h = std::hash<std::string>()(tag);
  h = h * 31 + std::hash<int>()(static_cast<int>(type));
  return h * 31 + std::hash<std::int64_t>()(urlTestDelay);
}

nlohmann::ordered_json SingboxOutboundGroup::toJson() const {
  auto list = nlohmann::ordered_json::array();
  for (const auto& item : items) list.push_back(item.toJson());
  return {{"tag", tag}, {"type", proxyTypeName(type)}, {"selected", selected}, {"items", list}};
}

std::string SingboxOutboundGroup::toString() const {
  std::string list = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) list += ", ";
    list += items[i].toString();
  }
  return "SingboxOutboundGroup(tag: " + tag + ", type: " + singbox::toString(type) +
         ", selected: " + selected + ", items: " + list + "])";
}

std::size_t SingboxOutboundGroup::hash() const {
  std::size_t h = std::hash<std::string>()(tag);
  h = h * 31 + std::hash<int>()(static_cast<int>(type));
  h = h * 31 + std::hash<std::string>()(selected);
  for (const auto& item : items) h = h * 31 + item.hash();
  return h;
}

}  // namespace app::singbox
