// Brings a preferences store written by an older build up to the current layout, one version at
// a time, recording each reached version under "preferences_version". Errors (a value of the
// wrong kind under a key it reads, a store failure) are thrown to the caller, which clears the
// store. Main loop thread only.
#pragma once

#include <memory>
#include <vector>

#include "app/core/logger/logger.h"
#include "app/core/preferences/shared_preferences.h"

namespace app::core::preferences {

inline constexpr char kPreferencesVersionKey[] = "preferences_version";

class PreferencesMigrationStep : public logger::InfraLogger {
 public:
  explicit PreferencesMigrationStep(Store& store) : store_(store) {}
  virtual void migrate() = 0;

 protected:
  Store& store_;
};

// Version 0 (no version stored) to 1: service-mode, ipv6-mode and the DNS strategies get their
// current texts and keys, localDns-port becomes local-dns-port, retired keys go.
class PreferencesVersion1Migration final : public PreferencesMigrationStep {
 public:
  using PreferencesMigrationStep::PreferencesMigrationStep;
  void migrate() override;
};

class PreferencesMigration final : public logger::InfraLogger {
 public:
  static constexpr int kLatestVersion = 1;
  explicit PreferencesMigration(Store& store);
  void migrate();

 private:
  Store& store_;
  std::vector<std::unique_ptr<PreferencesMigrationStep>> steps_;
};

}  // namespace app::core::preferences
