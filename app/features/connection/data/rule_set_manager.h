// The seven rule sets the engine routes with, kept under `rule-set/` in the working directory:
// seeded from the app's assets at setup, refreshed from their mirrors after every connect. A
// downloaded file replaces the old one only when the engine's rule-set reader accepts it, and the
// replacement is atomic, since the running engine reads these files. Main loop thread only; the
// refresh runs one download at a time and may overlap later operations.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/core/assets/asset_bundle.h"
#include "app/core/logger/logger.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/future.h"

namespace app::features::connection {

struct RuleSetDefinition {
  std::string name;                  // as profiles and the core know it
  std::string fileName;              // under rule-set/
  std::vector<std::string> mirrors;  // tried in order
  bool operator==(const RuleSetDefinition&) const = default;
};

// The base addresses of the two rule-set repositories; each ends with "/" and a file name is
// appended to it.
struct RuleSetMirrors {
  std::string geoipCdn;
  std::string geoipRaw;
  std::string geositeCdn;
  std::string geositeRaw;
};

// The seven rows in table order, each with its CDN mirror first and its raw-file mirror second.
std::vector<RuleSetDefinition> ruleSetDefinitions(const RuleSetMirrors& mirrors);

class RuleSetManager : public core::logger::AppLogger {
 public:
  static constexpr tk::Duration kConnectTimeout = std::chrono::seconds(8);
  // The longest pause while waiting for or reading a mirror's answer, so a mirror that never
  // answers cannot hold the refresh (and every later row) for ever.
  static constexpr tk::Duration kReceiveTimeout = std::chrono::seconds(30);

  RuleSetManager(std::vector<RuleSetDefinition> definitions, core::assets::AssetBundle& assets,
                 tk::Clock& clock = tk::Clock::system());

  const std::vector<RuleSetDefinition>& definitions() const { return definitions_; }

  // Puts the packaged file of each row where it is missing or differs from it. File-system
  // errors are thrown to the caller; an asset that cannot be read is skipped.
  void seedFromAssets(const std::filesystem::path& workingDir);
  // Downloads every row again from its mirrors; failures are logged, never thrown.
  tk::Future<void> updateFromRemote(std::filesystem::path workingDir);

 private:
  std::vector<RuleSetDefinition> definitions_;
  core::assets::AssetBundle& assets_;
  tk::Clock& clock_;
};

// The bytes of `file`, or nothing when it is missing. Throws on other errors.
std::optional<std::string> readFileIfExists(const std::filesystem::path& file);
// Replaces `file` with `bytes` unless it already holds exactly them; answers whether it wrote.
// Throws std::system_error on failure.
bool writeIfDifferent(const std::filesystem::path& file, std::string_view bytes);

}  // namespace app::features::connection
