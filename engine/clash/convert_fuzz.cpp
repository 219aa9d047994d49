// Fuzz target of the Clash converter: any text, read as a subscription, converted and merged,
// must give a value or an error, never a crash or a leak; and the one-pass reader must give
// what reading the whole tree and converting it gives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/clash/converter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto streamed = engine::clash::ReadAndConvertProxies(text);
  auto proxies = engine::clash::ReadProxies(text);
  if (!proxies) {
    if (streamed || streamed.error() != proxies.error()) __builtin_trap();
    return 0;
  }
  if (!streamed) __builtin_trap();
  auto outbounds = engine::clash::ConvertProxies(*proxies);
  if (outbounds
          ? streamed->outbounds != outbounds->outbounds || streamed->leftOut != outbounds->leftOut
          : !streamed->outbounds.empty() || streamed->leftOut.empty() ||
                streamed->leftOut.front().text() != outbounds.error()) {
    __builtin_trap();
  }
  if (!outbounds) return 0;
  auto merged =
      engine::clash::MergeOutbounds(nlohmann::ordered_json::object(), outbounds->outbounds);
  if (merged) {
    try {
      (void)merged->dump();
    } catch (const nlohmann::json::exception&) {
      // Texts that are not UTF-8 cannot be written out; the caller reports that.
    }
  }
  return 0;
}
