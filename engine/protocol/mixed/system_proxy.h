// Points the desktop's proxy at the mixed inbound while it runs and puts the earlier settings
// back afterwards: mode "manual", HTTP, HTTPS and SOCKS on the inbound's address and port.
#pragma once

#include <map>
#include <string>

#include "engine/adapter/system_proxy.h"

namespace engine::protocol::mixed {

class SystemProxy {
 public:
  explicit SystemProxy(adapter::ProxySettingsStorePtr store) : store_(std::move(store)) {}
  // Saves the current settings, then switches them. Throws on failure (nothing half-switched
  // stays: what was written is restored).
  void enable(const std::string& host, uint16_t port);
  // Restores what enable() saved; does nothing when not enabled. Never throws.
  void restore() noexcept;
  bool enabled() const { return enabled_; }

 private:
  adapter::ProxySettingsStorePtr store_;
  bool enabled_ = false;
  std::string mode_;
  std::map<std::string, std::pair<std::string, int>> saved_;  // schema -> host, port
};

// The GSettings store; throws std::runtime_error from its methods when the schema is missing.
adapter::ProxySettingsStorePtr gsettingsStore();

}  // namespace engine::protocol::mixed
