// The tray's service-mode setting over the "service-mode" core option of a state container (which
// must outlive this). Main loop thread only.
#pragma once

#include <map>

#include "app/features/system_tray/data/tray_ports.h"
#include "toolkit/async/stream.h"
#include "toolkit/state/container.h"

namespace app::features::system_tray {

class ConfigServiceModeSetting final : public ServiceModeSetting {
 public:
  explicit ConfigServiceModeSetting(tk::state::Container& container) : container_(container) {}
  std::string current() const override;
  // An unknown name changes nothing.
  tk::Future<void> update(std::string_view name) override;
  int addListener(std::function<void()> changed) override;
  void removeListener(int handle) override { listeners_.erase(handle); }

 private:
  tk::state::Container& container_;
  std::map<int, tk::Subscription> listeners_;
  int next_ = 0;
};

}  // namespace app::features::system_tray
