#include "engine/option/options.h"

namespace engine::option {
namespace {

template <class List>
auto* findTagged(List& list, std::string_view tag) {
  for (auto& item : list)
    if (item.tag == tag) return &item;
  return static_cast<decltype(&list[0])>(nullptr);
}

}  // namespace

const Outbound* findOutbound(const Options& options, std::string_view tag) {
  return findTagged(options.outbounds, tag);
}

Outbound* findOutbound(Options& options, std::string_view tag) {
  return findTagged(options.outbounds, tag);
}

const Endpoint* findEndpoint(const Options& options, std::string_view tag) {
  return findTagged(options.endpoints, tag);
}

const DnsServer* findDnsServer(const Options& options, std::string_view tag) {
  return options.dns ? findTagged(options.dns->servers, tag) : nullptr;
}

}  // namespace engine::option
