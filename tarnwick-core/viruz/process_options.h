// The config package's core options as the service sees them (CoreOptionsValue), for callers
// that hold a config::CoreOptions record and hand it to the core.
#pragma once

#include <memory>

#include "tarnwick-core/config/core_options.h"
#include "tarnwick-core/viruz/config_builder.h"

namespace tarnwick::viruz {

std::shared_ptr<CoreOptionsValue> WrapCoreOptions(config::CoreOptions options);

}  // namespace tarnwick::viruz
