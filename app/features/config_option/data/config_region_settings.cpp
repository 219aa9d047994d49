#include "app/features/config_option/data/config_region_settings.h"

#include "app/features/config_option/data/config_option_repository.h"

namespace app::features::config_option {

utils::Region ConfigRegionSettings::region() const {
  return container_.read(ConfigOptions::region);
}

std::expected<void, std::string> ConfigRegionSettings::updateRegion(utils::Region region) {
  if (!container_.notifier(ConfigOptions::region).update(region)) {
    return std::unexpected("could not store the region [" + std::string(utils::name(region)) + "]");
  }
  return {};
}

std::expected<void, std::string> ConfigRegionSettings::resetDirectDnsAddress() {
  auto& notifier = container_.notifier(ConfigOptions::directDnsAddress);
  notifier.reset();
  auto* store = container_.read(core::preferences::sharedPreferencesProvider);
  if (store->contains(notifier.key()))
    return std::unexpected("could not reset the direct DNS address");
  return {};
}

int ConfigRegionSettings::addListener(std::function<void()> listener) {
  const int id = next_++;
  listeners_.emplace(
      id, container_.listen(ConfigOptions::region,
                            [listener = std::move(listener)](
                                const utils::Region*, const utils::Region&) { listener(); }));
  return id;
}

}  // namespace app::features::config_option
