// Where the public address and country of the active server's exit come from. The chain tries,
// in order: the selected server's address from the active profile (resolved and classified with
// the app's China prefix list and geo-IP database), a fresh cached value (when allowed), the
// machine's own interface address (only while no proxy route is up: behind the proxy it is not
// the exit), what-is-my-IP services asked in a race and classified locally, and IP-information
// services asked in a race. Each step absorbs its own errors; when all fail the answer is
// `IpInfo::unknown()`. Every probe goes through the local proxy while its port accepts
// connections, else directly. Main loop thread only; a run keeps its chain alive.
#pragma once

#include <expected>
#include <functional>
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
#include "app/features/proxy/model/ip_info.h"
#include "app/features/proxy/model/proxy_entity.h"
#include "app/features/proxy/model/proxy_failure.h"
#include "app/singbox/singbox_outbound_group.h"
#include "toolkit/async/cancel_token.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/result.h"
#include "toolkit/async/stream.h"

namespace app::features::proxy {

using ProxyFailurePtr = std::shared_ptr<const ProxyFailure>;
using IpInfoOutcome = std::expected<IpInfo, ProxyFailurePtr>;
using IpInfoTask = std::function<tk::Future<IpInfoOutcome>()>;

// The public services asked: what-is-my-IP services answering text, IP-information services
// answering JSON about the caller, and DNS-over-HTTPS resolvers as bases without a trailing "/"
// (the first two asked at "/resolve", the third at "/dns-query" with JSON accepted).
struct IpInfoSources {
  std::vector<std::string> textSources;
  std::vector<std::string> infoSources;
  std::vector<std::string> dohResolvers;
};

// The last IpInfo found and when; one slot for the process, never cleared. A "ZZ" value is never
// stored; a value is fresh for 300 s (300 s included).
class IpInfoCache {
 public:
  static constexpr tk::Duration kFreshFor = std::chrono::seconds(300);
  static IpInfoCache& shared();

  void store(const IpInfo& info, tk::Clock::TimePoint at);
  std::optional<IpInfo> fresh(tk::Clock::TimePoint now) const;

 private:
  std::optional<std::pair<IpInfo, tk::Clock::TimePoint>> slot_;
};

// The machine's interface addresses (loopback and link-local left out), in the system's order.
using InterfaceAddresses = std::function<tk::Future<std::vector<std::string>>()>;
InterfaceAddresses systemInterfaceAddresses();

class IpInfoChain : public std::enable_shared_from_this<IpInfoChain> {
 public:
  static constexpr tk::Duration kProbeLimit = std::chrono::milliseconds(1800);

  struct Dependencies {
    core::http_client::DioHttpClient& client;
    std::shared_ptr<core::net::HostResolver> hostResolver;
    core::utils::SrsGeoIpResolver& cnPrefixes;
    core::utils::LocalGeoIpResolver& geoIp;
    IpInfoSources sources;
    // The active profile's configuration (shared, null for none), and its groups with hidden
    // members kept; a profile that cannot be read answers its failure.
    std::function<tk::Future<tk::Result<std::shared_ptr<const nlohmann::json>, ProxyFailurePtr>>()>
        readConfig;
    std::function<tk::Future<tk::Result<std::vector<ProxyGroupEntity>, ProxyFailurePtr>>()>
        profileGroups;
    // The core's groups with only their member in use.
    std::function<tk::Stream<std::vector<singbox::SingboxOutboundGroup>>()> activeGroups;
    InterfaceAddresses interfaces;
    IpInfoCache& cache;
    tk::Clock& clock;
    const core::logger::Logger& logger;
  };
  explicit IpInfoChain(Dependencies deps);

  // The chain; `useCache` allows a fresh cached value after the selected-server step, and
  // `warnOnFallback` logs the final fallback as a warning. Never fails: a cancelled token gives
  // `unknownIp`, an error of the local classification `unableToRetrieveIp`.
  tk::Future<IpInfoOutcome> resolve(tk::CancelToken token, std::optional<std::string> selectedTag,
                                    bool useCache, bool warnOnFallback);
  std::optional<IpInfo> peekCached() const;

  // The address in a what-is-my-IP answer: the first dotted quad, else the first address-like
  // run that is neither "0.0.0.0" nor "::".
  static std::optional<std::string> extractIp(const std::string& body);

 private:
  struct TextProbe {
    std::optional<std::string> error;
    std::optional<std::string> ip;
    bool tried = false;
  };
  struct TextStep {
    bool anyRequest = false;
    std::vector<std::string> errors;
    std::optional<IpInfo> info;
  };
  struct InfoProbe {
    std::optional<std::string> error;
    std::size_t idx = 0;
    std::optional<IpInfo> info;
  };
  struct InfoRace {
    std::optional<IpInfo> info;
    std::optional<std::string> lastError;
    bool cancelled = false;  // the token was cancelled before an answer
  };

  // What a source of the selected-server and interface steps raised (the core's groups, the
  // interface list, the prefix table) or the failure it answered (the active profile's reader),
  // sorted once where the step asks it, so the step branches on it; either is kept for the
  // step's log line.
  struct SourceError {
    std::exception_ptr error;
    ProxyFailurePtr failure;
  };
  template <class T>
  using Sourced = tk::Result<T, SourceError>;
  // The value `start` answers, or what it raised (at once or through its future) as the failure.
  template <class Start>
  static auto sourced(Start start);
  // The same for a source that answers its failures as values.
  template <class Start>
  static auto sourcedResult(Start start);

  tk::Future<IpInfoOutcome> run(tk::CancelToken token, std::optional<std::string> tag,
                                bool useCache, bool warnOnFallback);
  // The selected server's address, classified; none when it has none or a source raised.
  tk::Future<std::optional<IpInfo>> viaSelectedOutboundNode(tk::CancelToken token,
                                                            std::optional<std::string> tag);
  tk::Future<Sourced<std::optional<std::string>>> readSelectedOutboundTag(tk::CancelToken token);
  tk::Future<Sourced<std::optional<std::string>>> readSelectedOutboundEndpoint(std::string tag);
  tk::Future<std::optional<std::string>> resolveEndpointToIp(std::string endpoint);
  // CN by the prefix table, else the geo-IP record's country; none when neither knows it.
  tk::Future<Sourced<std::optional<IpInfo>>> classify(std::string address);
  // The first public interface address while no proxy route is up, classified; a list that fails
  // or is late counts as none.
  tk::Future<std::optional<IpInfo>> viaLocalInterface();
  tk::Future<TextStep> viaTextSources(tk::CancelToken token);
  tk::Future<TextProbe> fetchIpEndpoint(std::string url, tk::CancelToken token);
  tk::Future<InfoRace> viaInfoSources(tk::CancelToken token);
  tk::Future<InfoProbe> fetchIpInfo(std::string url, std::size_t idx, tk::CancelToken token);
  tk::Future<bool> preferProxy();
  tk::http::Request probeOptions(const tk::CancelToken& token) const;
  void store(const IpInfo& info);

  Dependencies deps_;
};

}  // namespace app::features::proxy
