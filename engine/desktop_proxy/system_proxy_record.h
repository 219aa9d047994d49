// The note a run leaves while it has the desktop's proxy switched: which process switched it, in
// which store, and the settings to put back. Written before the switch and removed after the
// restore, so a run that ended without restoring (killed, crashed) leaves it for the next start.
// Format: {"pid": 123, "store": "gnome", "previous": {"mode": "auto", ...}}.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "engine/adapter/system_proxy.h"

namespace engine::protocol::mixed {

struct SystemProxyRecord {
  pid_t pid = 0;
  std::string store;
  adapter::ProxySettings previous;
};

// The record's file in a data directory.
std::filesystem::path systemProxyRecordIn(const std::filesystem::path& dir);

// Replaces the file atomically (mode 0600). Throws std::runtime_error when it cannot.
void saveSystemProxyRecord(const std::filesystem::path& path, const SystemProxyRecord& record);
// nullopt when there is no file; throws std::runtime_error naming the file when it is damaged.
std::optional<SystemProxyRecord> loadSystemProxyRecord(const std::filesystem::path& path);
void removeSystemProxyRecord(const std::filesystem::path& path) noexcept;

}  // namespace engine::protocol::mixed
