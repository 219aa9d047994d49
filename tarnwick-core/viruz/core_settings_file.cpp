#include "tarnwick-core/viruz/core_settings_file.h"

#include "tarnwick-core/hcommon/bounded_read.h"
#include "tarnwick-core/hcommon/atomic_file.h"

namespace tarnwick::viruz {

hcommon::Result<config::CoreOptions> ReadCoreOptionsAt(const std::string& path) {
  auto text = hcommon::ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  config::CoreOptions options;
  if (auto st = config::ReadCoreOptions(*text, options); !st) {
    return hcommon::fail("read core settings " + path + ": " + st.error().message);
  }
  return options;
}

}  // namespace tarnwick::viruz
