// What the connection layer asks of the helpers around a connect, each behind a small interface
// so the repository can be tested without files, network or a resolver:
//  - `RuleSetRefresher`: puts the packaged rule sets in place under the working directory before
//    the core's setup, and refreshes them from their mirrors after a connect.
//  - `RuntimeRegionSource`: the region ("cn" or "other") of the server the active profile uses
//    first, or none when it cannot be told; the repository bounds the wait.
//  - `SelectedOutboundInspector`: which outbound of a profile's configuration is used first, with
//    what the TLS diagnostic needs of it.
// Main loop thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "toolkit/async/future.h"

namespace app::features::connection {

class RuleSetRefresher {
 public:
  virtual ~RuleSetRefresher() = default;
  // Copies the packaged rule sets (and their country copies) into `workingDir`/rule-set where
  // they are missing or differ, and tidies legacy copies. Fails on a file error.
  virtual tk::Future<void> seedLocal(const std::filesystem::path& workingDir) = 0;
  // Downloads newer rule sets; only a valid file replaces an installed one.
  virtual tk::Future<void> updateFromRemote(const std::filesystem::path& workingDir) = 0;
};

class RuntimeRegionSource {
 public:
  virtual ~RuntimeRegionSource() = default;
  // "cn", "other", or none (the configured region stays).
  virtual tk::Future<std::optional<std::string>> resolveProfileRegion(
      const std::string& profileId) = 0;
};

// The outbound a profile's configuration uses first and its address.
struct SelectedOutbound {
  std::string tag;
  bool tlsEnabled = false;
  std::optional<std::string> endpoint;
  std::optional<std::int64_t> port;
  std::optional<std::string> tlsServerName;
};

class SelectedOutboundInspector {
 public:
  virtual ~SelectedOutboundInspector() = default;
  // `config` is the profile's configuration object; none when it names no usable outbound.
  // Throws on a malformed "outbounds" list.
  virtual std::optional<SelectedOutbound> selectedOutbound(const nlohmann::json& config) const = 0;
};

}  // namespace app::features::connection
