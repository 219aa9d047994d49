// Fuzz target of the Clash converter: any text, read as a subscription, converted and merged,
// must give a value or an error, never a crash or a leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/clash/converter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto proxies = engine::clash::ReadProxies(text);
  if (!proxies) return 0;
  auto outbounds = engine::clash::ConvertProxies(*proxies);
  if (!outbounds) return 0;
  auto merged = engine::clash::MergeOutbounds(nlohmann::ordered_json::object(), outbounds->outbounds);
  if (merged) {
    try {
      (void)merged->dump();
    } catch (const nlohmann::json::exception&) {
      // Texts that are not UTF-8 cannot be written out; the caller reports that.
    }
  }
  return 0;
}
