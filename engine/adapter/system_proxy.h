// The desktop's proxy settings, as the mixed inbound switches them while it runs. The real store
// is GSettings (org.gnome.system.proxy); tests give a fake.
#pragma once

#include <memory>
#include <string>

namespace engine::adapter {

class ProxySettingsStore {
 public:
  virtual ~ProxySettingsStore() = default;
  // `schema` is a full schema id ("org.gnome.system.proxy.http"). Throw std::runtime_error
  // when the settings cannot be read or written.
  virtual std::string getString(const std::string& schema, const std::string& key) = 0;
  virtual void setString(const std::string& schema, const std::string& key,
                         const std::string& value) = 0;
  virtual int getInt(const std::string& schema, const std::string& key) = 0;
  virtual void setInt(const std::string& schema, const std::string& key, int value) = 0;
};

using ProxySettingsStorePtr = std::shared_ptr<ProxySettingsStore>;

}  // namespace engine::adapter
