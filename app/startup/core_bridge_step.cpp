#include "app/startup/core_bridge_step.h"

#include "app/singbox/singbox_service_provider.h"

namespace app::startup {

tk::Future<void> initCoreBridge(tk::state::Container& container) {
  return container.read(singbox::singboxServiceProvider)->init();
}

}  // namespace app::startup
