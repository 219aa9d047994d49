// The core options document: the core's settings (ports, DNS, routing, TUN, test URL,
// multiplexing, TLS tricks, WARP) that the app hands to the core as one JSON object before it
// connects and before the core validates or generates a profile's configuration. The core lays
// the document over its own defaults. Members are written in a fixed order (`toJson`).
//
// The WARP records may carry credentials (license keys, access tokens, WireGuard configurations
// with their private keys); the forms meant for logs (`format`, `toString`) mask them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/core/model/log_level.h"
#include "app/singbox/model/singbox_config_enum.h"
#include "app/utils/optional_range.h"

namespace app::singbox {

using utils::OptionalRange;

// One element of the document's rule list, written as the core's own rule object. The app always
// sends an empty list.
using SingboxRule = nlohmann::ordered_json;

struct SingboxMuxOption {
  bool enable = false;
  bool padding = false;
  std::int64_t maxStreams = 8;
  MuxProtocol protocol = MuxProtocol::h2mux;

  nlohmann::ordered_json toJson() const;
  std::string toString() const;
  bool operator==(const SingboxMuxOption&) const = default;
};

struct SingboxTlsTricks {
  bool enableFragment = false;
  OptionalRange fragmentSize;
  OptionalRange fragmentSleep;
  bool mixedSniCase = false;
  bool enablePadding = false;
  OptionalRange paddingSize;

  nlohmann::ordered_json toJson() const;
  std::string toString() const;
  bool operator==(const SingboxTlsTricks&) const = default;
};

struct SingboxWarpOption {
  bool enable = false;
  WarpDetourMode mode = WarpDetourMode::proxyOverWarp;
  std::string wireguardConfig;
  std::string licenseKey;
  std::string accountId;
  std::string accessToken;
  std::string cleanIp = "auto";
  std::int64_t cleanPort = 0;
  OptionalRange noise;
  OptionalRange noiseSize;
  OptionalRange noiseDelay;
  std::string noiseMode;

  // The record every document the app builds carries: WARP off, no account.
  static SingboxWarpOption disabled() { return {}; }

  nlohmann::ordered_json toJson() const;
  // Credentials masked.
  std::string toString() const;
  bool operator==(const SingboxWarpOption&) const = default;
};

struct SingboxConfigOption {
  std::string region;
  bool blockAds = false;
  bool useXrayCoreWhenPossible = false;
  bool executeConfigAsIs = true;
  core::model::LogLevel logLevel = core::model::LogLevel::warn;
  bool resolveDestination = false;
  IPv6Mode ipv6Mode = IPv6Mode::disable;
  std::string remoteDnsAddress;
  DomainStrategy remoteDnsDomainStrategy = DomainStrategy::auto_;
  std::string directDnsAddress;
  DomainStrategy directDnsDomainStrategy = DomainStrategy::auto_;
  std::int64_t mixedPort = 0;
  std::int64_t tproxyPort = 0;
  std::int64_t localDnsPort = 0;
  TunImplementation tunImplementation = TunImplementation::gvisor;
  std::int64_t mtu = 0;
  bool strictRoute = false;
  std::string connectionTestUrl;
  std::chrono::microseconds urlTestInterval{0};
  bool enableClashApi = false;
  std::int64_t clashApiPort = 0;
  bool enableTun = false;
  bool enableTunService = false;
  bool setSystemProxy = false;
  bool bypassLan = false;
  bool allowConnectionFromLan = false;
  bool enableFakeDns = false;
  bool enableDnsRouting = false;
  bool independentDnsCache = false;
  std::vector<SingboxRule> rules;
  SingboxMuxOption mux;
  SingboxTlsTricks tlsTricks;
  SingboxWarpOption warp;
  SingboxWarpOption warp2;

  // The 34 members in their fixed order; `urlTestInterval` as whole seconds.
  nlohmann::ordered_json toJson() const;
  // `toJson` indented by two spaces, credentials masked: the form the connection layer logs.
  std::string format() const;
  // "SingboxConfigOption(region: cn, blockAds: false, ...)", credentials masked.
  std::string toString() const;
  // A copy with the changes `change` makes.
  SingboxConfigOption copyWith(const std::function<void(SingboxConfigOption&)>& change) const {
    SingboxConfigOption next = *this;
    change(next);
    return next;
  }

  bool operator==(const SingboxConfigOption&) const = default;
};

// Agrees with operator==.
struct SingboxConfigOptionHash {
  std::size_t operator()(const SingboxConfigOption& option) const;
};

}  // namespace app::singbox
