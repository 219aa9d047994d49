// The process's one core: made when the library is loaded, on the real engine and configuration
// builder, and never destroyed (its threads may outlive static destructors).
#pragma once

#include <memory>

#include "tarnwick-core/viruz/config_builder.h"
#include "tarnwick-core/viruz/core.h"
#include "tarnwick-core/viruz/engine.h"

namespace tarnwick::viruz {

Core& GlobalCore();

// The real implementations behind the process's core.
std::shared_ptr<Engine> MakeProcessEngine();
std::shared_ptr<ConfigBuilder> MakeProcessConfigBuilder();

}  // namespace tarnwick::viruz
