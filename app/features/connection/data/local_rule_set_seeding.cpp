/*
 * Writes the packaged country files and rule sets into the working directory, then brings the
 * legacy copies in line with what the profiles name. One scan of the profiles yields four flags,
 * and both legacy steps read the same flags: a set flag allows copying, a clear one makes the copy
 * a candidate for deletion. The country files must be written first, because they are both the
 * source of the copies and the reference for deletion.
 */
#include "app/features/connection/data/local_rule_set_seeding.h"
#include "base/ascii_case.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

namespace app::features::connection {

namespace fs = std::filesystem;

namespace {

const char* const kCountryAssets[] = {"assets/core/geosite-cn.srs", "assets/core/geoip-cn.srs"};

fs::path countryDir(const fs::path& workingDir) { return workingDir / "rule-set" / "country"; }

// The quoted spellings of a legacy path in a configuration: "x", "./x", and for the copies under
// country/ also the Windows forms with escaped backslashes ("country\\\\x", ".\\\\country\\\\x").
std::vector<std::string> rootPatterns(const std::string& file) {
  // The quotes belong to the pattern, so a longer path such as "rule-set/geoip-cn.srs" does not
  // match.
  return {"\"" + file + "\"", "\"./" + file + "\""};
}
std::vector<std::string> countryPatterns(const std::string& file) {
  // The eight escaped characters make four backslashes, which is what must stand in the profile's
  // raw text.
  const std::string bs4 = "\\\\\\\\";
  return {"\"country/" + file + "\"", "\"./country/" + file + "\"", "\"country" + bs4 + file + "\"",
          "\"." + bs4 + "country" + bs4 + file + "\""};
}

// This searches raw text without parsing JSON, so a match under whatever key counts as use.
bool containsAny(const std::string& text, const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return text.find(p) != std::string::npos; });
}

}  // namespace

void seedLocalRuleSets(RuleSetManager& ruleSets, core::assets::AssetBundle& assets,
                       const fs::path& workingDir, const fs::path& profilesDir) {
  for (const char* key : kCountryAssets) {
    std::string bytes;
    try {
      bytes = assets.loadBytes(key);
    } catch (const core::assets::AssetNotFoundError&) {
      // A missing asset skips only this file; a country file already on disk stays and still
      // serves the legacy steps.
      continue;
    }
    // Only the last part of the key is kept: "assets/core/geoip-cn.srs" becomes
    // "rule-set/country/geoip-cn.srs".
    const fs::path target = countryDir(workingDir) / fs::path(key).filename();
    fs::create_directories(target.parent_path());
    writeIfDifferent(target, bytes);
  }
  ruleSets.seedFromAssets(workingDir);
  const LegacyGeoSrsUsage usage = detectLegacyGeoSrsUsage(profilesDir);
  seedLegacyGeoSrsCopiesIfNeeded(workingDir, usage);
  cleanupLegacyGeoSrsCopies(workingDir, usage);
}

LegacyGeoSrsUsage detectLegacyGeoSrsUsage(const fs::path& profilesDir) {
  LegacyGeoSrsUsage usage;
  // With no profile directory all flags stay false, so cleanup then treats every legacy path as
  // unnamed.
  if (!fs::exists(profilesDir)) return usage;
  const auto rootGeoip = rootPatterns("geoip-cn.srs");
  const auto countryGeoip = countryPatterns("geoip-cn.srs");
  const auto rootGeosite = rootPatterns("geosite-cn.srs");
  const auto countryGeosite = countryPatterns("geosite-cn.srs");
  for (const auto& entry : fs::directory_iterator(profilesDir)) {
    // Once all four flags are set, further profiles cannot change the result.
    if (usage.rootGeoip && usage.countryGeoip && usage.rootGeosite && usage.countryGeosite) break;
    std::error_code ec;
    if (!entry.is_regular_file(ec)) continue;
    // Lowering the case lets a name ending in ".JSON" count too.
    const std::string name = base::asciiLower(entry.path().filename().string());
    if (!name.ends_with(".json")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    if (!in) continue;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) continue;
    const std::string text = std::move(content).str();
    // Flags only accumulate: one profile naming a path is enough, whatever the others hold.
    usage.rootGeoip = usage.rootGeoip || containsAny(text, rootGeoip);
    usage.countryGeoip = usage.countryGeoip || containsAny(text, countryGeoip);
    usage.rootGeosite = usage.rootGeosite || containsAny(text, rootGeosite);
    usage.countryGeosite = usage.countryGeosite || containsAny(text, countryGeosite);
  }
  return usage;
}

void seedLegacyGeoSrsCopiesIfNeeded(const fs::path& workingDir, const LegacyGeoSrsUsage& usage) {
  const fs::path geoip = countryDir(workingDir) / "geoip-cn.srs";
  const fs::path geosite = countryDir(workingDir) / "geosite-cn.srs";
  if (usage.rootGeoip) copyIfMissingOrSizeDiff(geoip, workingDir / "geoip-cn.srs");
  if (usage.countryGeoip) copyIfMissingOrSizeDiff(geoip, workingDir / "country" / "geoip-cn.srs");
  if (usage.rootGeosite) copyIfMissingOrSizeDiff(geosite, workingDir / "geosite-cn.srs");
  if (usage.countryGeosite) {
    copyIfMissingOrSizeDiff(geosite, workingDir / "country" / "geosite-cn.srs");
  }
}

// Only paths that no profile names become candidates, and those still have to match the country
// file to be deleted.
void cleanupLegacyGeoSrsCopies(const fs::path& workingDir, const LegacyGeoSrsUsage& usage) {
  std::vector<fs::path> geoip;
  if (!usage.rootGeoip) geoip.push_back(workingDir / "geoip-cn.srs");
  if (!usage.countryGeoip) geoip.push_back(workingDir / "country" / "geoip-cn.srs");
  deleteIfDuplicate(geoip, countryDir(workingDir) / "geoip-cn.srs");
  std::vector<fs::path> geosite;
  if (!usage.rootGeosite) geosite.push_back(workingDir / "geosite-cn.srs");
  if (!usage.countryGeosite) geosite.push_back(workingDir / "country" / "geosite-cn.srs");
  deleteIfDuplicate(geosite, countryDir(workingDir) / "geosite-cn.srs");
  const fs::path legacyCountry = workingDir / "country";
  // The directory test comes first because is_empty throws on a missing path. A changed copy or a
  // foreign file keeps the directory in place.
  if (!usage.countryGeoip && !usage.countryGeosite && fs::is_directory(legacyCountry) &&
      fs::is_empty(legacyCountry)) {
    fs::remove(legacyCountry);
  }
}

void copyIfMissingOrSizeDiff(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(source, ec)) return;
  fs::create_directories(target.parent_path(), ec);
  // Only lengths are compared, so a target of equal length with other bytes is left as it is.
  if (fs::exists(target, ec) && fs::file_size(target, ec) == fs::file_size(source, ec) && !ec) {
    return;
  }
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
}

void deleteIfDuplicate(const std::vector<fs::path>& candidates, const fs::path& reference) {
  std::error_code ec;
  // Without the reference nothing can be proved a duplicate, so every candidate stays.
  if (!fs::exists(reference, ec)) return;
  for (const auto& candidate : candidates) {
    if (fs::exists(candidate, ec) && filesIdentical(candidate, reference)) {
      fs::remove(candidate, ec);
    }
  }
}

bool filesIdentical(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto sizeA = fs::file_size(a, ec);
  if (ec) return false;
  const auto sizeB = fs::file_size(b, ec);
  if (ec || sizeA != sizeB) return false;
  std::ifstream inA(a, std::ios::binary);
  std::ifstream inB(b, std::ios::binary);
  if (!inA || !inB) return false;
  // Blocks of 64 KiB keep memory use fixed: a file of 200000 bytes takes three full reads and one
  // of 3392 bytes.
  std::array<char, 65536> blockA;
  std::array<char, 65536> blockB;
  for (;;) {
    inA.read(blockA.data(), blockA.size());
    inB.read(blockB.data(), blockB.size());
    const auto gotA = inA.gcount();
    const auto gotB = inB.gcount();
    // Only the bytes just read are compared, since after a short read the rest of the block still
    // holds older data.
    if (gotA != gotB || !std::equal(blockA.begin(), blockA.begin() + gotA, blockB.begin())) {
      return false;
    }
    // A file of exactly 65536 bytes fills the first read without reaching the end; the second read
    // gets 0 bytes and ends the loop. Both streams must end together and without a read error.
    if (gotA == 0 || inA.eof() || inB.eof())
      return inA.eof() == inB.eof() && !inA.bad() && !inB.bad();
  }
}

}  // namespace app::features::connection
