// The desktop's proxy settings, as the mixed inbound switches them while it runs. A store knows
// which of the desktop's keys make up its proxy settings, reads and writes them as texts, and says
// which values point the desktop at a local proxy. The real stores are GNOME's GSettings and KDE
// Plasma's kioslaverc (desktop_proxy/desktop_proxy_store.h); tests give a fake.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace engine::adapter {

// Key -> value, as the store names and writes them. An empty value is a key the desktop does not
// hold (its default applies).
using ProxySettings = std::map<std::string, std::string>;

class ProxySettingsStore {
 public:
  virtual ~ProxySettingsStore() = default;
  // The store's name in a saved record ("gnome", "kde"), so a later run restores it to the same
  // store.
  virtual std::string name() const = 0;
  // Every key the store manages. Throws std::runtime_error when the settings cannot be read.
  virtual ProxySettings read() = 0;
  // Writes the given keys and tells the desktop they changed. Throws std::runtime_error when they
  // cannot be written.
  virtual void write(const ProxySettings& settings) = 0;
  // The settings that send the desktop's HTTP, HTTPS and SOCKS traffic to host:port.
  virtual ProxySettings pointingAt(const std::string& host, uint16_t port) const = 0;
  // The settings of a desktop where no proxy was ever set.
  virtual ProxySettings unset() const = 0;
};

using ProxySettingsStorePtr = std::shared_ptr<ProxySettingsStore>;

}  // namespace engine::adapter
