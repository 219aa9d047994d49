// The setup's local seeding of the rule-set files in the working directory: the two country
// files under `rule-set/country/`, the seven rule sets (through the RuleSetManager), and the
// legacy copies at the root and under `country/` that exist only while a profile configuration
// in `configs/` still names them. A legacy copy is removed only while it still equals its
// country file, so a copy the user changed is never lost. Main loop thread only.
#pragma once

#include <filesystem>
#include <vector>

#include "app/core/assets/asset_bundle.h"
#include "app/features/connection/data/rule_set_manager.h"

namespace app::features::connection {

struct LegacyGeoSrsUsage {
  bool rootGeoip = false;
  bool countryGeoip = false;
  bool rootGeosite = false;
  bool countryGeosite = false;
  bool operator==(const LegacyGeoSrsUsage&) const = default;
};

// The whole local seeding. File-system errors of the country files and the rule sets are thrown;
// the legacy steps ignore unreadable profiles and failing copies or deletions.
void seedLocalRuleSets(RuleSetManager& ruleSets, core::assets::AssetBundle& assets,
                       const std::filesystem::path& workingDir,
                       const std::filesystem::path& profilesDir);

// Which legacy paths the profile configurations (`*.json` directly in `profilesDir`) name.
LegacyGeoSrsUsage detectLegacyGeoSrsUsage(const std::filesystem::path& profilesDir);
void seedLegacyGeoSrsCopiesIfNeeded(const std::filesystem::path& workingDir,
                                    const LegacyGeoSrsUsage& usage);
void cleanupLegacyGeoSrsCopies(const std::filesystem::path& workingDir,
                               const LegacyGeoSrsUsage& usage);

// Copies `source` over `target` unless the source is missing or the target has its length;
// every error is ignored.
void copyIfMissingOrSizeDiff(const std::filesystem::path& source,
                             const std::filesystem::path& target);
// Deletes each candidate that equals `reference` byte for byte; errors are ignored.
void deleteIfDuplicate(const std::vector<std::filesystem::path>& candidates,
                       const std::filesystem::path& reference);
// Same length and same bytes; any error gives false.
bool filesIdentical(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace app::features::connection
