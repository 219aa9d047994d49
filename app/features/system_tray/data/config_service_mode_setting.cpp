/*
 * Gives the tray the service mode as a name, converting to and from the enum on each call; the
 * value itself stays in the container's option, so nothing here can go stale.
 */
#include "app/features/system_tray/data/config_service_mode_setting.h"

#include "app/features/config_option/data/config_option_repository.h"

namespace app::features::system_tray {

using config_option::ConfigOptions;

std::string ConfigServiceModeSetting::current() const {
  return std::string(core::model::enumName(container_.read(ConfigOptions::serviceMode)));
}

tk::Future<void> ConfigServiceModeSetting::update(std::string_view name) {
  if (auto mode = core::model::enumFromName<singbox::ServiceMode>(name)) {
    container_.notifier(ConfigOptions::serviceMode).update(*mode);
  }
  return tk::makeReadyFuture();
}

int ConfigServiceModeSetting::addListener(std::function<void()> changed) {
  const int id = next_++;
  // The map owns the subscription, so erasing the entry in removeListener is what stops the calls.
  // Handles count up from 0 and are not reused after a removal.
  listeners_.emplace(id, container_.listen(ConfigOptions::serviceMode,
                                           [changed = std::move(changed)](
                                               const singbox::ServiceMode*,
                                               const singbox::ServiceMode&) { changed(); }));
  return id;
}

}  // namespace app::features::system_tray
