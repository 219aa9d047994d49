#include "app/core/preferences/preferences_migration.h"

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>

namespace app::core::preferences {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

std::string mapped(const Table& table, const std::string& value, const std::string& otherwise) {
  auto it = table.find(value);
  return it == table.end() ? otherwise : it->second;
}

const Table kServiceModes = {{"proxy", "proxy"},
                             {"system-proxy", "system-proxy"},
                             {"vpn", "vpn"},
                             {"systemProxy", "system-proxy"},
                             {"tun", "vpn"}};
const Table kIpv6Modes = {{"ipv4_only", "ipv4_only"}, {"prefer_ipv4", "prefer_ipv4"},
                          {"ipv6_only", "ipv6_only"}, {"disable", "ipv4_only"},
                          {"enable", "prefer_ipv4"},  {"prefer", "prefer_ipv6"},
                          {"only", "ipv6_only"}};
const Table kDomainStrategies = {{"ipv4_only", "ipv4_only"},    {"prefer_ipv4", "prefer_ipv4"},
                                 {"ipv6_only", "ipv6_only"},    {"auto", ""},
                                 {"preferIpv6", "prefer_ipv6"}, {"preferIpv4", "prefer_ipv4"},
                                 {"ipv4Only", "ipv4_only"},     {"ipv6Only", "ipv6_only"}};

void check(bool ok, const std::string& key) {
  if (!ok) throw std::runtime_error("cannot write preference [" + key + "]");
}

}  // namespace

void PreferencesVersion1Migration::migrate() {
  if (auto mode = store_.getString("service-mode")) {
    auto next = mapped(kServiceModes, *mode, "system-proxy");
    loggy().debug("changing service-mode from [" + *mode + "] to [" + next + "]");
    check(store_.setString("service-mode", next), "service-mode");
  }
  if (auto mode = store_.getString("ipv6-mode")) {
    auto next = mapped(kIpv6Modes, *mode, "ipv4_only");
    loggy().debug("changing ipv6-mode from [" + *mode + "] to [" + next + "]");
    check(store_.setString("ipv6-mode", next), "ipv6-mode");
  }
  for (auto [oldKey, newKey] :
       {std::pair{"remote-domain-dns-strategy", "remote-dns-domain-strategy"},
        std::pair{"direct-domain-dns-strategy", "direct-dns-domain-strategy"}}) {
    if (auto strategy = store_.getString(oldKey)) {
      auto next = mapped(kDomainStrategies, *strategy, "");
      loggy().debug(std::string("changing [") + oldKey + "] = [" + *strategy + "] to [" + newKey +
                    "] = [" + next + "]");
      check(store_.remove(oldKey), oldKey);
      check(store_.setString(newKey, next), newKey);
    }
  }
  if (auto port = store_.getInt("localDns-port")) {
    loggy().debug("changing [localDns-port] to [local-dns-port]");
    check(store_.remove("localDns-port"), "localDns-port");
    check(store_.setInt("local-dns-port", *port), "local-dns-port");
  }
  for (auto key :
       {"execute-config-as-is", "enable-tun", "set-system-proxy", "cron_profiles_update"}) {
    check(store_.remove(key), key);
  }
}

PreferencesMigration::PreferencesMigration(Store& store) : store_(store) {
  steps_.push_back(std::make_unique<PreferencesVersion1Migration>(store));
}

void PreferencesMigration::migrate() {
  const std::int64_t version = store_.getInt(kPreferencesVersionKey).value_or(0);
  if (version == kLatestVersion) {
    loggy().debug("already using the latest version (v" + std::to_string(version) + ")");
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  loggy().debug("migrating from v[" + std::to_string(version) + "] to v[" +
                std::to_string(kLatestVersion) + "]");
  for (std::int64_t i = version; i < kLatestVersion; ++i) {
    loggy().debug("step [" + std::to_string(i) + "](v" + std::to_string(i + 1) + ")");
    if (i < 0 || i >= static_cast<std::int64_t>(steps_.size())) {
      throw std::out_of_range("no preferences migration step from version " + std::to_string(i));
    }
    steps_[static_cast<std::size_t>(i)]->migrate();
    check(store_.setInt(kPreferencesVersionKey, i + 1), kPreferencesVersionKey);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  loggy().debug("migration took [" + std::to_string(took.count()) + "]ms");
}

}  // namespace app::core::preferences
