// The data layer of the proxy groups: the ordered groups of the active profile merged with the
// core's live groups, selection, URL tests (a selector's test goes to the profile's url-test
// group), one warm-up test while no delay is known, and whether the profile has a visible node.
// The profile's configuration is decoded again only when the active profile or the file's
// modification time changes. The warm-up memory is shared by every repository of the process, so
// one group is warm-up tested at most once in 15 s. Main loop thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/core/logger/logger.h"
#include "app/core/model/failures.h"
#include "app/features/connection/data/visible_nodes.h"
#include "app/features/profile/data/profile_data_source.h"
#include "app/features/profile/data/profile_path_resolver.h"
#include "app/features/proxy/data/ip_info_chain.h"
#include "app/features/proxy/model/proxy_entity.h"
#include "app/features/proxy/model/proxy_failure.h"
#include "app/singbox/singbox_service.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/executor.h"
#include "toolkit/async/result.h"
#include "toolkit/async/stream.h"

namespace app::features::proxy {

using ProxyFailurePtr = std::shared_ptr<const ProxyFailure>;
template <class T>
using ProxyResult = tk::Result<T, ProxyFailurePtr>;
// One event of the watch streams: the groups, or the failure that ends the stream.
using ProxyGroupsEvent = ProxyResult<std::vector<ProxyGroupEntity>>;
// The outcome of a selection or URL test.
using ProxyOutcome = ProxyResult<tk::Unit>;
using ProxyTask = std::function<tk::Future<ProxyOutcome>()>;

class ProxyRepository : public connection::VisibleNodes {
 public:
  virtual ~ProxyRepository() = default;
  // Hidden members left out. The first event is the profile's groups in file order; every
  // core list then gives the merged, ordered groups.
  virtual tk::Stream<ProxyGroupsEvent> watchProxies() = 0;
  // The same over the core's groups with only their member in use; hidden members kept.
  virtual tk::Stream<ProxyGroupsEvent> watchActiveProxies() = 0;
  virtual ProxyTask selectProxy(std::string groupTag, std::string outboundTag) = 0;
  // An empty tag tests the preferred group.
  virtual ProxyTask urlTest(std::string groupTag) = 0;
  // A failure of the profile's groups is answered; a failed test is only logged.
  virtual tk::Future<ProxyOutcome> warmupDelayProbe() = 0;
  // Fails with the cause when the profile's groups cannot be read, as the connection's checks
  // take it.
  tk::Future<bool> hasVisibleNodes() override = 0;

  // The public address and country of the active server's exit (IpInfoChain). `get` may answer
  // a fresh cached value once the selected server gave nothing; `refresh` never does. `tag` is
  // the active item's tag, or nothing. A repository without the chain knows no address.
  virtual IpInfoTask getCurrentIpInfo(tk::CancelToken token, std::optional<std::string> tag);
  virtual IpInfoTask refreshCurrentIpInfo(tk::CancelToken token, std::optional<std::string> tag);
  // The cached value while it is fresh; never "ZZ".
  virtual std::optional<IpInfo> peekCachedIpInfo() { return std::nullopt; }
};

class ProxyRepositoryImpl final : public ProxyRepository,
                                  public core::logger::InfraLogger,
                                  public std::enable_shared_from_this<ProxyRepositoryImpl> {
 public:
  static constexpr tk::Duration kActiveProfileWait = std::chrono::milliseconds(1800);
  static constexpr tk::Duration kWarmupInterval = std::chrono::seconds(15);

  ProxyRepositoryImpl(std::shared_ptr<singbox::SingboxService> singbox,
                      std::shared_ptr<profile::ProfileDataSource> profiles,
                      profile::ProfilePathResolver paths, tk::Clock& clock = tk::Clock::system());

  tk::Stream<ProxyGroupsEvent> watchProxies() override { return watch(false); }
  tk::Stream<ProxyGroupsEvent> watchActiveProxies() override { return watch(true); }
  ProxyTask selectProxy(std::string groupTag, std::string outboundTag) override;
  ProxyTask urlTest(std::string groupTag) override;
  tk::Future<ProxyOutcome> warmupDelayProbe() override;
  tk::Future<bool> hasVisibleNodes() override;
  IpInfoTask getCurrentIpInfo(tk::CancelToken token, std::optional<std::string> tag) override;
  IpInfoTask refreshCurrentIpInfo(tk::CancelToken token, std::optional<std::string> tag) override;
  std::optional<IpInfo> peekCachedIpInfo() override;

  // What the IP chain needs beyond the repository's own sources.
  struct IpInfoServices {
    core::http_client::DioHttpClient& client;
    std::shared_ptr<core::net::HostResolver> hostResolver;
    core::utils::SrsGeoIpResolver& cnPrefixes;
    core::utils::LocalGeoIpResolver& geoIp;
    IpInfoSources sources;
    InterfaceAddresses interfaces = systemInterfaceAddresses();
    IpInfoCache& cache = IpInfoCache::shared();
  };
  // Gives the repository its IP chain, reading the profile and the core through it.
  void attachIpInfo(IpInfoServices services);

  // The active profile's configuration object, or null (no active profile in time, no file, not
  // an object); a file that cannot be read or decoded answers the unexpected failure with the
  // cause. The object is the one decoded once per change of the file, shared by every reader.
  tk::Future<ProxyResult<std::shared_ptr<const nlohmann::json>>> readActiveProfileConfig();
  tk::Future<ProxyResult<std::vector<ProxyGroupEntity>>> fallbackProxyGroupsFromProfile(
      bool filterHidden);

 private:
  struct WatchState;
  tk::Stream<ProxyGroupsEvent> watch(bool active);
  tk::Future<ProxyOutcome> emitMerged(std::shared_ptr<WatchState> state,
                                      std::vector<singbox::SingboxOutboundGroup> core);
  tk::Future<ProxyResult<std::optional<std::string>>> preferredUrlTestGroupTag();
  tk::Future<ProxyOutcome> runUrlTest(std::string requested);
  tk::Future<ProxyResult<std::string>> resolveUrlTestGroupTag(std::string requested);
  void maybeWarmupDelayProbeForGroups(const std::vector<ProxyGroupEntity>& groups);
  tk::Future<void> startWarmup(std::string tag, std::string started, std::string failed);
  ProxyTask runCoreTask(singbox::CoreTask<tk::Unit> task);

  std::shared_ptr<singbox::SingboxService> singbox_;
  std::shared_ptr<profile::ProfileDataSource> profiles_;
  profile::ProfilePathResolver paths_;
  tk::Clock& clock_;
  // The active profile's configuration as last read, and the groups made from it (with and
  // without hidden servers) once asked for: a large profile is read and decoded once per change
  // of its file, off the main loop, and shared rather than copied by every reading of the core.
  struct ConfigCache {
    std::string profileId;
    std::filesystem::file_time_type modified;
    std::shared_ptr<const nlohmann::json> config;
    std::optional<std::vector<ProxyGroupEntity>> groups[2];  // [filterHidden]
  };
  // The entry of the active profile's configuration; null when there is none.
  tk::Future<ProxyResult<std::shared_ptr<ConfigCache>>> activeProfileConfig();
  std::shared_ptr<ConfigCache> cache_;
  // The reading of a profile file under way: readers that come meanwhile wait for it rather
  // than decode the same file again beside it.
  struct PendingRead {
    std::string profileId;
    std::filesystem::file_time_type modified;
    tk::Future<ProxyResult<std::shared_ptr<const nlohmann::json>>> result;
  };
  std::optional<PendingRead> reading_;
  // Reads and decodes profile files.
  std::shared_ptr<tk::WorkerExecutor> reader_ = std::make_shared<tk::WorkerExecutor>(1);
  std::shared_ptr<IpInfoChain> ipInfo_;
};

}  // namespace app::features::proxy
