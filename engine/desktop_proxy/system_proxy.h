// Points the desktop's proxy at the mixed inbound while it runs and puts the earlier settings
// back afterwards. The earlier settings are saved in a record file before the switch, so a run
// that ends without restoring them (killed, crashed) is repaired by the next start
// (recoverSystemProxy). Not thread-safe: one owner, the inbound.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "engine/adapter/system_proxy.h"

namespace engine::protocol::mixed {

class SystemProxy {
 public:
  SystemProxy(adapter::ProxySettingsStorePtr store, std::filesystem::path recordPath)
      : store_(std::move(store)), recordPath_(std::move(recordPath)) {}
  // Saves the current settings (in memory and in the record), then switches them. Settings that
  // already point at host:port are this program's own, left by an earlier run: the desktop's
  // unset settings are saved in their place. Throws on failure; nothing half-switched stays
  // (what was written is restored, the record removed).
  void enable(const std::string& host, uint16_t port);
  // Restores what enable() saved and removes the record; does nothing when not enabled. Never
  // throws (a failed restore keeps the record for the next start).
  void restore() noexcept;
  bool enabled() const { return enabled_; }

 private:
  adapter::ProxySettingsStorePtr store_;
  std::filesystem::path recordPath_;
  bool enabled_ = false;
  adapter::ProxySettings saved_;
};

// Puts back the settings recorded at `recordPath` when the process that recorded them is gone,
// through the store `storeNamed` gives for the record's store name, and removes the record. A
// record of a live process is left alone. Returns a line saying what it did, empty when there
// was nothing to do; never throws (a failure is in the returned line and keeps the record).
std::string recoverSystemProxy(
    const std::filesystem::path& recordPath,
    const std::function<adapter::ProxySettingsStorePtr(std::string_view)>& storeNamed);

}  // namespace engine::protocol::mixed
