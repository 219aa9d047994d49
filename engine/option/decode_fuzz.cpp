// Fuzz target of the configuration decoder: any input must decode or fail with an error, and
// whatever decodes must check, encode and decode again to the same model.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/option/check.h"
#include "engine/option/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto options = engine::option::decodeOptions(text);
  if (!options) return 0;
  (void)engine::option::checkOptions(*options);
  auto encoded = engine::option::encodeOptions(*options);
  auto again = engine::option::decodeOptionsJson(encoded);
  if (!again || !(*again == *options)) std::abort();  // the round trip must be lossless
  return 0;
}
