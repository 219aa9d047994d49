// The region tile's settings over the core options of a state container (which must outlive
// this): the "region" option, and "direct-dns-address", whose reset takes the default of the
// region of that moment. Main loop thread only.
#pragma once

#include <map>

#include "app/features/common/view/general_pref_tiles.h"
#include "toolkit/async/stream.h"
#include "toolkit/state/container.h"

namespace app::features::config_option {

class ConfigRegionSettings final : public common::RegionSettings {
 public:
  explicit ConfigRegionSettings(tk::state::Container& container) : container_(container) {}
  utils::Region region() const override;
  std::expected<void, std::string> updateRegion(utils::Region region) override;
  std::expected<void, std::string> resetDirectDnsAddress() override;
  int addListener(std::function<void()> listener) override;
  void removeListener(int id) override { listeners_.erase(id); }

 private:
  tk::state::Container& container_;
  std::map<int, tk::Subscription> listeners_;
  int next_ = 0;
};

}  // namespace app::features::config_option
