// Fuzz target of the configuration decoder: any input must decode or fail with an error, and
// whatever decodes must check, encode and decode again to the same model. Text the quick JSON
// reader takes must give the document the library parser gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/option/check.h"
#include "engine/option/codec.h"
#include "engine/option/quick_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::ordered_json quick;
  if (engine::option::detail::quickParseJson(text, quick)) {
    auto library = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr,
                                                 /*allow_exceptions=*/false,
                                                 /*ignore_comments=*/true);
    if (library.is_discarded() || library != quick || library.dump() != quick.dump()) std::abort();
  }
  auto options = engine::option::decodeOptions(text);
  if (!options) return 0;
  (void)engine::option::checkOptions(*options);
  auto encoded = engine::option::encodeOptions(*options);
  auto again = engine::option::decodeOptionsJson(encoded);
  if (!again || !(*again == *options)) std::abort();  // the round trip must be lossless
  return 0;
}
