// The runtime region of a connect: the options document's `region` replaced by "cn" or "other"
// when the server the active profile uses first lies (or does not lie) in mainland China. The
// server's address comes from the app's host lookup (app/core/net/host_lookup.h); its
// country from the app's China prefix list, then the local geo-IP database, then remote
// IP-information services. Derived regions are cached by profile id, server tag and endpoint for
// the life of this object; a failed derivation is tried again next time. Nothing here fails: every
// problem keeps the configured region. Main loop thread only; the object must outlive its
// look-ups (the connection repository keeps it for the process).
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/core/http_client/dio_http_client.h"
#include "app/core/logger/logger.h"
#include "app/core/net/host_lookup.h"
#include "app/core/utils/local_geoip_resolver.h"
#include "app/core/utils/srs_geoip_resolver.h"
#include "app/features/profile/data/profile_path_resolver.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/future.h"

namespace app::features::connection {

// The public services asked, as base addresses without a trailing "/": the DNS-over-HTTPS
// resolvers (the first two at "/resolve", the third at "/dns-query" with JSON accepted) and the
// IP-information services (the first at "/<ip>/json", the second at "/<ip>").
struct RuntimeRegionServices {
  std::vector<std::string> dohResolvers;     // three
  std::vector<std::string> countryServices;  // two
};

class RuntimeRegionResolver {
 public:
  static constexpr tk::Duration kSystemResolverLimit = std::chrono::seconds(2);
  static constexpr tk::Duration kCountryServiceLimit = std::chrono::seconds(4);
  static constexpr tk::Duration kCountryServiceIoLimit = std::chrono::seconds(3);

  struct Dependencies {
    core::http_client::DioHttpClient& client;
    profile::ProfilePathResolver paths;
    std::shared_ptr<core::net::HostResolver> hostResolver;
    core::utils::SrsGeoIpResolver& cnPrefixes;
    core::utils::LocalGeoIpResolver& geoIp;
    RuntimeRegionServices services;
    tk::Clock& clock;
    // The lines go to the connection repository's log.
    const core::logger::Logger& logger;
  };
  explicit RuntimeRegionResolver(Dependencies deps);

  // `options` with `region` replaced by the derived one, or unchanged. With a `limit`, a look-up
  // still running when it passes keeps the document unchanged (and may still fill the cache).
  tk::Future<nlohmann::ordered_json> deriveRuntimeRegion(
      nlohmann::ordered_json options, std::string profileId,
      std::optional<tk::Duration> limit = std::nullopt);
  // "cn", "other", or nothing when it cannot be told.
  tk::Future<std::optional<std::string>> resolveProfileRegion(std::string profileId);

  static std::optional<std::string> lookupCountryCode(const nlohmann::json& record);
  static std::optional<std::string> extractCountryCodeFromRemoteLookup(const nlohmann::json& body);

 private:
  tk::Future<nlohmann::ordered_json> derive(nlohmann::ordered_json options, std::string profileId);
  tk::Future<std::optional<std::string>> resolveEndpointToIp(std::string endpoint);
  tk::Future<std::optional<std::string>> lookupCountryCodeRemotely(std::string address);
  std::string cacheRuntimeRegion(const std::string& key, std::string region);

  Dependencies deps_;
  std::map<std::string, std::string> runtimeRegionCache_;
};

}  // namespace app::features::connection
