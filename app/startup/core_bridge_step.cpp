#include "app/core/bootstrap/core_bridge_step.h"

#include "app/singbox/singbox_service_provider.h"

namespace app::core::bootstrap {

tk::Future<void> initCoreBridge(tk::state::Container& container) {
  return container.read(singbox::singboxServiceProvider)->init();
}

}  // namespace app::core::bootstrap
