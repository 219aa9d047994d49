// The helpers the connection repository asks around a connect, over the feature's own pieces:
//  - `RuleSetManagerRefresher`: the setup's local seeding (`seedLocalRuleSets`) and the refresh
//    from the mirrors after a connect (`RuleSetManager::updateFromRemote`).
//  - `RuntimeRegionResolverSource`: the region of the selected server from a
//    `RuntimeRegionResolver`, kept alive until each look-up ends (the repository bounds the wait
//    and may drop the source before then).
//  - `ProfileOutboundInspector`: the server a configuration uses first and what the TLS
//    diagnostic needs of it, from the outbound inspection functions.
// Main loop thread only.
#pragma once

#include <memory>

#include "app/core/assets/asset_bundle.h"
#include "app/features/connection/data/connection_assets.h"
#include "app/features/connection/data/rule_set_manager.h"
#include "app/features/connection/data/runtime_region.h"

namespace app::features::connection {

class RuleSetManagerRefresher final : public RuleSetRefresher {
 public:
  RuleSetManagerRefresher(std::shared_ptr<RuleSetManager> manager,
                          core::assets::AssetBundle& assets)
      : manager_(std::move(manager)), assets_(assets) {}

  // Profiles are read from `configs/` in the working directory for the legacy copies. A file
  // error fails the future.
  tk::Future<void> seedLocal(const std::filesystem::path& workingDir) override;
  tk::Future<void> updateFromRemote(const std::filesystem::path& workingDir) override;

 private:
  std::shared_ptr<RuleSetManager> manager_;
  core::assets::AssetBundle& assets_;
};

class RuntimeRegionResolverSource final : public RuntimeRegionSource {
 public:
  explicit RuntimeRegionResolverSource(std::shared_ptr<RuntimeRegionResolver> resolver)
      : resolver_(std::move(resolver)) {}
  tk::Future<std::optional<std::string>> resolveProfileRegion(
      const std::string& profileId) override;

 private:
  std::shared_ptr<RuntimeRegionResolver> resolver_;
};

class ProfileOutboundInspector final : public SelectedOutboundInspector {
 public:
  std::optional<SelectedOutbound> selectedOutbound(const nlohmann::json& config) const override;
};

}  // namespace app::features::connection
