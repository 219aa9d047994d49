#include "tarnwick-core/viruz/global_core.h"

namespace tarnwick::viruz {

Core& GlobalCore() {
  static Core* core = [] {
    CoreDeps deps;
    deps.engine = MakeProcessEngine();
    deps.builder = MakeProcessConfigBuilder();
    return new Core(std::move(deps));
  }();
  return *core;
}

namespace {
// Made while the library loads, so the first export finds it ready.
[[maybe_unused]] const bool kCoreMadeAtLoad = (GlobalCore(), true);
}  // namespace

}  // namespace tarnwick::viruz
