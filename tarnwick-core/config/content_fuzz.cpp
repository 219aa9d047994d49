// Fuzz target of profile content on its way to an engine configuration: the content parser (JSON
// with comments, one outbound, lists, Clash YAML), the legacy build over it and the as-is path.
// Any input must give a configuration or an error; whatever converts must decode again.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnwick-core/config/engine_codec.h"
#include "tarnwick-core/config/official_runtime.h"
#include "tarnwick-core/config/profile_content.h"

namespace {

// The parser reports its steps on standard output; the driver's own output stays readable.
const bool kQuiet = [] {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick::config;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto converted = ParseConfigContent(text, nullptr)) {
    if (!DecodeEngineOptions(*converted)) std::abort();  // a result the engine cannot read
  }
  (void)ConvertLegacyContentToRuntimeOptions(text, nullptr);
  CoreOptions options = DefaultCoreOptions();
  (void)ParseOfficialRuntimeOptions(text, &options);
  return 0;
}
