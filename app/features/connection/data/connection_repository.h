// The one place where the wish to be connected becomes calls of the core bridge: the one-time
// core setup (rule sets seeded first), connect with the active profile's configuration file,
// reconnect after the profile or the options changed, disconnect, handing the options document to
// the core, and the core's status as a `ConnectionStatus`. Every operation answers a failure
// (`ConnectionFailure`) or a value and never throws; a throw inside becomes `unexpected`.
//
// Before a connect or reconnect the repository derives the runtime region of the selected server
// (bounded by `kRuntimeRegionLimit`, after which the user's region stays), checks root rights for
// the TUN modes being started, refuses a configuration without nodes, and starts the TLS
// diagnostic in the background. Disconnecting is never refused. The core calls that may hang are
// bounded by `kCoreCallLimit` when reconnecting and stopping; a stop that runs out of time counts
// as done only when the status read again within `kStopRecheckLimit` shows the engine stopping
// or stopped. Every limit runs on the given clock. Main loop thread only; the repository is
// shared (`std::shared_ptr`) so background work keeps it alive.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/core/app_info/app_info.h"
#include "app/core/logger/logger.h"
#include "app/features/config_option/data/config_option_repository.h"
#include "app/features/connection/data/connection_assets.h"
#include "app/features/connection/data/connection_platform_source.h"
#include "app/features/connection/data/left_out_servers.h"
#include "app/features/connection/data/tls_diagnostic.h"
#include "app/features/connection/model/connection_status.h"
#include "app/features/profile/data/profile_path_resolver.h"
#include "app/singbox/singbox_service.h"
#include "toolkit/async/clock.h"
#include "toolkit/async/executor.h"
#include "toolkit/async/future.h"
#include "toolkit/async/stream.h"

namespace app::features::connection {

template <class T>
using ConnectionResult = std::expected<T, ConnectionFailurePtr>;

inline constexpr tk::Duration kCoreCallLimit = std::chrono::seconds(20);
inline constexpr tk::Duration kStopRecheckLimit = std::chrono::seconds(6);
inline constexpr tk::Duration kRuntimeRegionLimit = std::chrono::seconds(5);

class ConnectionRepository {
 public:
  template <class T>
  using Result = tk::Future<ConnectionResult<T>>;
  using Unit = tk::Unit;

  virtual ~ConnectionRepository() = default;
  virtual Result<Unit> setup() = 0;
  // `testUrl`: the profile's own connection-test URL, sent to the core instead of the user's.
  virtual Result<Unit> connect(std::string profileId, bool disableMemoryLimit,
                               std::optional<std::string> testUrl = std::nullopt) = 0;
  virtual Result<Unit> reconnect(std::string profileId, bool disableMemoryLimit,
                                 std::optional<std::string> testUrl = std::nullopt) = 0;
  virtual Result<Unit> disconnect() = 0;
  virtual Result<Unit> applyConfigOption(singbox::SingboxConfigOption options,
                                         std::optional<std::string> testUrl = std::nullopt) = 0;
  virtual Result<singbox::SingboxConfigOption> getConfigOption() = 0;
  // The core's status mapped, repeated equal values dropped.
  virtual tk::Stream<ConnectionStatus> watchConnectionStatus() = 0;
  // Friendly failures read from box.log, each reported once in a row.
  virtual tk::Stream<ConnectionFailurePtr> watchRuntimeAlerts() = 0;
  // The servers the running engine left out, read from box.log on every change of it (equal
  // values repeat; none while nothing was left out).
  virtual tk::Stream<std::optional<LeftOutServers>> watchLeftOutServers() = 0;
  // The document last passed to `applyConfigOption` (with the derived region), none before.
  virtual const std::optional<singbox::SingboxConfigOption>& lastAppliedOption() const = 0;
};

struct ConnectionRepositoryDeps {
  core::app_info::AppDirectoriesEntity directories;
  std::shared_ptr<singbox::SingboxService> singboxService;
  std::shared_ptr<ConnectionPlatformSource> platformSource;
  std::shared_ptr<const config_option::ConfigOptionRepository> configOptionRepository;
  // Each may be null: then nothing is seeded or refreshed, the configured region stays, and no
  // TLS diagnostic runs.
  std::shared_ptr<RuleSetRefresher> ruleSets;
  std::shared_ptr<RuntimeRegionSource> regionSource;
  std::shared_ptr<const SelectedOutboundInspector> outboundInspector;
  // The diagnostic's handshake; null takes the OpenSSL one.
  std::shared_ptr<TlsProbe> tlsProbe;
  tk::Clock* clock = &tk::Clock::system();
};

class ConnectionRepositoryImpl final
    : public ConnectionRepository,
      public core::logger::InfraLogger,
      public std::enable_shared_from_this<ConnectionRepositoryImpl> {
 public:
  explicit ConnectionRepositoryImpl(ConnectionRepositoryDeps deps);

  Result<Unit> setup() override;
  Result<Unit> connect(std::string profileId, bool disableMemoryLimit,
                       std::optional<std::string> testUrl = std::nullopt) override;
  Result<Unit> reconnect(std::string profileId, bool disableMemoryLimit,
                         std::optional<std::string> testUrl = std::nullopt) override;
  Result<Unit> disconnect() override;
  Result<Unit> applyConfigOption(singbox::SingboxConfigOption options,
                                 std::optional<std::string> testUrl = std::nullopt) override;
  Result<singbox::SingboxConfigOption> getConfigOption() override;
  tk::Stream<ConnectionStatus> watchConnectionStatus() override;
  tk::Stream<ConnectionFailurePtr> watchRuntimeAlerts() override;
  tk::Stream<std::optional<LeftOutServers>> watchLeftOutServers() override;
  const std::optional<singbox::SingboxConfigOption>& lastAppliedOption() const override {
    return lastAppliedOption_;
  }

  // The connection status of a core status.
  static ConnectionStatus mapStatus(const singbox::SingboxStatus& status);

 private:
  Result<Unit> guarded(std::function<Result<Unit>()> body);
  Result<Unit> connectSteps(std::string profileId, bool disableMemoryLimit,
                            std::optional<std::string> testUrl);
  Result<Unit> reconnectSteps(std::string profileId, bool disableMemoryLimit,
                              std::optional<std::string> testUrl);
  Result<Unit> setupSteps();
  Result<Unit> applySteps(singbox::SingboxConfigOption options, std::optional<std::string> testUrl);
  tk::Future<singbox::SingboxConfigOption> deriveRuntimeRegion(singbox::SingboxConfigOption options,
                                                               std::string profileId);
  void logOptions(const singbox::SingboxConfigOption& options, bool disableMemoryLimit) const;
  Result<Unit> ensureServiceModePrivilege(const singbox::SingboxConfigOption& options);
  ConnectionResult<Unit> ensureProfileHasNodes(const std::string& profileId) const;
  // A core call; an error text becomes `unexpected` with it.
  Result<Unit> coreCall(singbox::CoreTask<tk::Unit> task);
  // `operation` bounded by `kCoreCallLimit`; a late answer is dropped and becomes the failure
  // "<name> timeout".
  Result<Unit> withTimeout(std::string name, Result<Unit> operation);
  Result<Unit> stopWithGracefulTimeout();
  void startTlsDiagnostic(const std::string& profileId);
  void startRuleSetRefresh();
  // Once an engine has started: the core's notice that it moved the profile's API to loopback,
  // read from box.log off the main thread, goes into the app's log too.
  void logProfileApiNotice();

  ConnectionRepositoryDeps deps_;
  profile::ProfilePathResolver profilePathResolver_;
  std::shared_ptr<TlsDiagnostic> tlsDiagnostic_;
  std::optional<singbox::SingboxConfigOption> lastAppliedOption_;
  tk::WorkerExecutor logReader_{1};
  bool setupDone_ = false;
};

}  // namespace app::features::connection
