#include "app/features/connection/data/connection_repository.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/features/connection/data/runtime_alerts.h"
#include "app/features/profile/data/profile_repository.h"
#include "base/text.h"
#include "toolkit/async/result.h"

namespace app::features::connection {
namespace {

namespace cf = connection_failure;
using singbox::SingboxConfigOption;
using singbox::SingboxStatus;
using tk::Unit;

ConnectionResult<Unit> failed(ConnectionFailurePtr failure) {
  return std::unexpected(std::move(failure));
}

// A limit as hours:minutes:seconds.microseconds ("0:00:20.000000").
std::string formatLimit(tk::Duration limit) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%06lld",
                static_cast<long long>(us / 3600000000LL),
                static_cast<long long>(us / 60000000LL % 60),
                static_cast<long long>(us / 1000000 % 60), static_cast<long long>(us % 1000000));
  return text;
}

// The first status that says the engine is stopping or stopped, or none when `limit` passes or
// the stream fails first. The subscription ends either way.
tk::Future<std::optional<SingboxStatus>> firstStopStatus(tk::Stream<SingboxStatus> statuses,
                                                         tk::Duration limit, tk::Clock& clock) {
  struct Wait {
    tk::Promise<std::optional<SingboxStatus>> result;
    tk::Subscription subscription;
    tk::Clock::TimerId timer = 0;
  };
  auto wait = std::make_shared<Wait>();
  tk::Clock* c = &clock;
  auto finish = [wait, c](std::optional<SingboxStatus> status) {
    if (!wait->result.setValue(std::move(status))) return;
    c->cancel(wait->timer);
    // Not from inside the stream's own callback.
    tk::post([wait] { wait->subscription.cancel(); });
  };
  wait->timer = clock.schedule(limit, [finish] { finish(std::nullopt); });
  wait->subscription = statuses.listen(tk::Observer<SingboxStatus>{
      [finish](const SingboxStatus& s) {
        if (s.kind() == SingboxStatus::Kind::stopping || s.isStopped()) finish(s);
      },
      [finish](std::exception_ptr) { finish(std::nullopt); }, [finish] { finish(std::nullopt); }});
  return wait->result.future();
}

}  // namespace

ConnectionRepositoryImpl::ConnectionRepositoryImpl(ConnectionRepositoryDeps deps)
    : deps_(std::move(deps)), profilePathResolver_(deps_.directories.workingDir) {
  tlsDiagnostic_ = std::make_shared<TlsDiagnostic>(
      loggy(), profilePathResolver_, deps_.outboundInspector, deps_.tlsProbe, *deps_.clock);
}

ConnectionStatus ConnectionRepositoryImpl::mapStatus(const SingboxStatus& status) {
  switch (status.kind()) {
    case SingboxStatus::Kind::starting:
      return ConnectionStatus::connecting();
    case SingboxStatus::Kind::started:
      return ConnectionStatus::connected();
    case SingboxStatus::Kind::stopping:
      return ConnectionStatus::disconnecting();
    case SingboxStatus::Kind::stopped:
      break;
  }
  if (!status.alert()) return ConnectionStatus::disconnected();
  const auto& message = status.message();
  switch (*status.alert()) {
    case singbox::SingboxAlert::emptyConfiguration:
      return ConnectionStatus::disconnected(cf::invalidConfig(message));
    case singbox::SingboxAlert::requestNotificationPermission:
      return ConnectionStatus::disconnected(cf::missingNotificationPermission(message));
    case singbox::SingboxAlert::requestVPNPermission:
      return ConnectionStatus::disconnected(cf::missingVpnPermission(message));
    case singbox::SingboxAlert::startCommandServer:
    case singbox::SingboxAlert::createService:
    case singbox::SingboxAlert::startService:
      break;
  }
  return ConnectionStatus::disconnected(message ? cf::unexpected(*message) : cf::unexpected());
}

ConnectionRepository::Result<Unit> ConnectionRepositoryImpl::guarded(
    std::function<Result<Unit>()> body) {
  Result<Unit> started;
  try {
    started = body();
  } catch (...) {
    return tk::makeValueFuture(failed(cf::unexpected(std::current_exception())));
  }
  return started.catchError(
      [](std::exception_ptr e) { return failed(cf::unexpected(std::move(e))); });
}

ConnectionRepository::Result<Unit> ConnectionRepositoryImpl::setup() {
  return guarded([this] { return setupSteps(); });
}

ConnectionRepository::Result<Unit> ConnectionRepositoryImpl::setupSteps() {
  auto self = shared_from_this();
  if (setupDone_) co_return Unit{};
  loggy().debug("setting up the core");
  if (deps_.ruleSets) co_await deps_.ruleSets->seedLocal(deps_.directories.workingDir);
  auto r = co_await coreCall(deps_.singboxService->setup(deps_.directories, false));
  if (!r) co_return r;
  setupDone_ = true;
  co_return Unit{};
}

ConnectionRepository::Result<SingboxConfigOption> ConnectionRepositoryImpl::getConfigOption() {
  return deps_.configOptionRepository->getFullSingboxConfigOption()()
      .then([](const core::model::Either<SingboxConfigOption>& r)
                -> ConnectionResult<SingboxConfigOption> {
        if (!r) return std::unexpected(cf::invalidConfigOption());
        return *r;
      })
      .catchError([](std::exception_ptr e) -> ConnectionResult<SingboxConfigOption> {
        return std::unexpected(cf::unexpected(std::move(e)));
      });
}

ConnectionRepository::Result<Unit> ConnectionRepositoryImpl::applyConfigOption(
    SingboxConfigOption options, std::optional<std::string> testUrl) {
  return guarded([=, this] { return applySteps(options, testUrl); });
}

ConnectionRepository::Result<Unit> ConnectionRepositoryImpl::applySteps(
    SingboxConfigOption options, std::optional<std::string> testUrl) {
  auto self = shared_from_this();
  // Kept even when the core refuses it: the options notifier compares with what was tried.
  lastAppliedOption_ = options;
  const SingboxConfigOption sent =
      testUrl ? options.copyWith([&](SingboxConfigOption& o) { o.connectionTestUrl = *testUrl; })
              : options;
  auto r = co_await deps_.singboxService->changeOptions(sent.toJson())();
  if (!r) co_return failed(cf::invalidConfigOption(r.error()));
  co_return Unit{};
}

ConnectionRepository::Result<Unit> ConnectionRepositoryImpl::connect(
    std::string profileId, bool disableMemoryLimit, std::optional<std::string> testUrl) {
  return guarded([=, this] { return connectSteps(profileId, disableMemoryLimit, testUrl); });
}

ConnectionRepository::Result<Unit> ConnectionRepositoryImpl::connectSteps(
    std::string profileId, bool disableMemoryLimit, std::optional<std::string> testUrl) {
  auto self = shared_from_this();
  auto options = co_await getConfigOption();
  if (!options) co_return failed(options.error());
  const auto document = co_await deriveRuntimeRegion(*options, profileId);
  logOptions(document, disableMemoryLimit);
  if (auto r = co_await ensureServiceModePrivilege(document); !r) co_return r;
  if (auto r = co_await setup(); !r) co_return r;
  if (auto r = ensureProfileHasNodes(profileId); !r) co_return r;
  startTlsDiagnostic(profileId);
  if (auto r = co_await applyConfigOption(document, testUrl); !r) co_return r;
  const auto path = profilePathResolver_.file(profileId).string();
  // The engine may take long to come up; the user waits for it rather than for a limit.
  auto started = co_await coreCall(deps_.singboxService->start(path, disableMemoryLimit));
  if (!started) co_return started;
  logProfileApiNotice();
  startRuleSetRefresh();
  co_return Unit{};
}

ConnectionRepository::Result<Unit> ConnectionRepositoryImpl::reconnect(
    std::string profileId, bool disableMemoryLimit, std::optional<std::string> testUrl) {
  return guarded([=, this] { return reconnectSteps(profileId, disableMemoryLimit, testUrl); });
}

ConnectionRepository::Result<Unit> ConnectionRepositoryImpl::reconnectSteps(
    std::string profileId, bool disableMemoryLimit, std::optional<std::string> testUrl) {
  auto self = shared_from_this();
  auto options = co_await getConfigOption();
  if (!options) co_return failed(options.error());
  const auto document = co_await deriveRuntimeRegion(*options, profileId);
  const auto previous = lastAppliedOption_;
  logOptions(document, disableMemoryLimit);
  if (auto r = co_await ensureServiceModePrivilege(document); !r) co_return r;
  if (auto r = ensureProfileHasNodes(profileId); !r) co_return r;
  startTlsDiagnostic(profileId);

  // Switching between the system proxy and a TUN device needs a fresh engine.
  const bool captureChanged =
      previous && (previous->enableTun != document.enableTun ||
                   previous->enableTunService != document.enableTunService ||
                   previous->setSystemProxy != document.setSystemProxy);
  if (captureChanged && previous->setSystemProxy && !document.setSystemProxy) {
    auto r = co_await deps_.singboxService->setSystemProxyEnabled(false)();
    if (!r) {
      loggy().warning("disable system proxy failed",
                      std::make_exception_ptr(std::runtime_error(r.error())));
    }
  }
  if (captureChanged) {
    if (auto r = co_await stopWithGracefulTimeout(); !r) co_return r;
  }
  if (auto r = co_await withTimeout("change options", applyConfigOption(document, testUrl)); !r) {
    co_return r;
  }
  const auto path = profilePathResolver_.file(profileId).string();
  const auto started =
      captureChanged
          ? withTimeout("start", coreCall(deps_.singboxService->start(path, disableMemoryLimit)))
          : withTimeout("restart",
                        coreCall(deps_.singboxService->restart(path, disableMemoryLimit)));
  auto result = co_await started;
  if (result) logProfileApiNotice();
  co_return result;
}

ConnectionRepository::Result<Unit> ConnectionRepositoryImpl::disconnect() {
  // Stopping needs no rights the engine did not already have to start, so nothing is checked:
  // a switch to a TUN mode while connected must not make disconnecting impossible.
  return guarded([this] { return stopWithGracefulTimeout(); });
}

tk::Future<SingboxConfigOption> ConnectionRepositoryImpl::deriveRuntimeRegion(
    SingboxConfigOption options, std::string profileId) {
  auto self = shared_from_this();
  if (!deps_.regionSource) co_return options;
  std::optional<std::optional<std::string>> found;
  try {
    // One limit for the whole look-up: a connect never waits long for a region.
    const auto lookup = tk::valueWithin(deps_.regionSource->resolveProfileRegion(profileId),
                                        kRuntimeRegionLimit, *deps_.clock);
    found = co_await lookup;
  } catch (...) {
    // The look-up reads the profile's file and asks the resolvers, which raise.
    loggy().warning("failed deriving runtime region from profile", std::current_exception());
    co_return options;
  }
  if (!found) {
    loggy().warning("runtime region lookup took longer than " + formatLimit(kRuntimeRegionLimit) +
                    "; preserving configured region");
    co_return options;
  }
  const std::optional<std::string>& region = *found;
  if (region && *region != options.region) {
    loggy().info("overriding runtime region from [" + options.region + "] to [" + *region +
                 "] based on selected outbound node");
    co_return options.copyWith([&](SingboxConfigOption& o) { o.region = *region; });
  }
  co_return options;
}

void ConnectionRepositoryImpl::logOptions(const SingboxConfigOption& options,
                                          bool disableMemoryLimit) const {
  loggy().info("config options: " + options.format() +
               "\nMemory Limit: " + (disableMemoryLimit ? "false" : "true"));
}

ConnectionRepository::Result<Unit> ConnectionRepositoryImpl::ensureServiceModePrivilege(
    const SingboxConfigOption& options) {
  auto self = shared_from_this();
  if (!options.enableTun && !options.enableTunService) co_return Unit{};
  bool privileged = false;
  try {
    privileged = co_await deps_.platformSource->checkPrivilege();
  } catch (...) {
    // A query that cannot answer is no proof of root rights.
    loggy().warning("error checking privilege", std::current_exception());
  }
  if (privileged) co_return Unit{};
  loggy().warning(std::string("missing privileges for ") +
                  (options.enableTunService ? "tun service" : "tun") + " mode");
  co_return failed(cf::missingPrivilege());
}

ConnectionResult<Unit> ConnectionRepositoryImpl::ensureProfileHasNodes(
    const std::string& profileId) const {
  const auto path = profilePathResolver_.file(profileId);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    loggy().warning("profile config file missing: " + path.string());
    return failed(cf::emptyConfig());
  }
  // Something else in the file's place (a folder) is no profile without nodes: the user is told
  // what stands there, so it can be moved away.
  if (!std::filesystem::is_regular_file(path, ec)) {
    const std::string cause =
        "cannot read " + path.string() + ": " +
        (std::filesystem::is_directory(path, ec) ? std::strerror(EISDIR) : "not a regular file");
    loggy().warning(cause);
    return failed(cf::unexpected(cause));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Read once and looked at in place: a large profile is not copied on the way.
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string_view content = base::trim(text);
  if (content.empty()) {
    loggy().warning("profile config file is empty: " + path.string());
    return failed(cf::emptyConfig());
  }
  if (content == base::trim(profile::kNoNodesPlaceholderConfig)) {
    loggy().warning("profile config matches empty template: " + path.string());
    return failed(cf::emptyConfig());
  }
  return Unit{};
}

ConnectionRepository::Result<Unit> ConnectionRepositoryImpl::coreCall(
    singbox::CoreTask<tk::Unit> task) {
  auto self = shared_from_this();
  auto r = co_await task();
  if (!r) co_return failed(cf::unexpected(r.error()));
  co_return Unit{};
}

ConnectionRepository::Result<Unit> ConnectionRepositoryImpl::withTimeout(std::string name,
                                                                         Result<Unit> operation) {
  auto self = shared_from_this();
  const auto bounded = tk::valueWithin(operation, kCoreCallLimit, *deps_.clock);
  const std::optional<ConnectionResult<Unit>> answered = co_await bounded;
  if (answered) co_return *answered;
  // The operation goes on; its late answer is dropped.
  loggy().warning(name + " timeout after " + formatLimit(kCoreCallLimit));
  co_return failed(cf::unexpected(name + " timeout"));
}

ConnectionRepository::Result<Unit> ConnectionRepositoryImpl::stopWithGracefulTimeout() {
  auto self = shared_from_this();
  const auto stopping =
      tk::valueWithin(coreCall(deps_.singboxService->stop()), kCoreCallLimit, *deps_.clock);
  const std::optional<ConnectionResult<Unit>> stopped = co_await stopping;
  if (stopped) co_return *stopped;
  loggy().warning("stop timeout after " + formatLimit(kCoreCallLimit));
  // A stop that hangs may still have stopped the engine: the status tells.
  const auto status = co_await firstStopStatus(deps_.singboxService->watchStatus(),
                                               kStopRecheckLimit, *deps_.clock);
  if (status) {
    loggy().warning("stop timeout recovered by status check: " + status->toString());
    co_return Unit{};
  }
  loggy().warning("stop timeout not recovered: the status showed no stopping or stopped engine");
  co_return failed(cf::unexpected(std::string("stop timeout")));
}

void ConnectionRepositoryImpl::startTlsDiagnostic(const std::string& profileId) {
  // Runs alongside the connect; it keeps itself (and the repository) alive while it runs.
  auto self = shared_from_this();
  tlsDiagnostic_->run(profileId).whenComplete([self] {});
}

void ConnectionRepositoryImpl::logProfileApiNotice() {
  // The engine writes the notice while it is made, so it is in the file once the start answered;
  // its newest lines are enough (a long log is not read whole).
  constexpr std::uintmax_t kTail = 64 * 1024;
  const auto file = deps_.directories.workingDir / "box.log";
  auto self = shared_from_this();
  logReader_
      .run([file] {
        std::ifstream in(file, std::ios::binary);
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(file, ec);
        if (!ec && size > kTail) in.seekg(static_cast<std::streamoff>(size - kTail));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
        return profileApiNoticeOfNewestInstance(lines);
      })
      .then([self](const std::optional<std::string>& notice) {
        if (notice) self->loggy().warning(*notice);
      })
      .catchError([](std::exception_ptr) {
        // An unreadable box.log leaves the notice to the core's own log and box.log.
      });
}

void ConnectionRepositoryImpl::startRuleSetRefresh() {
  if (!deps_.ruleSets) return;
  auto self = shared_from_this();
  deps_.ruleSets->updateFromRemote(deps_.directories.workingDir)
      .catchError([self](std::exception_ptr e) {
        self->loggy().debug("failed updating bundled rule-sets from remote", e);
      });
}

tk::Stream<ConnectionStatus> ConnectionRepositoryImpl::watchConnectionStatus() {
  return deps_.singboxService->watchStatus().map(&ConnectionRepositoryImpl::mapStatus).distinct();
}

tk::Stream<std::optional<LeftOutServers>> ConnectionRepositoryImpl::watchLeftOutServers() {
  return deps_.singboxService->watchLogs(deps_.directories.workingDir / "box.log")
      .map([](const std::vector<std::string>& lines) {
        return leftOutServersOfRunningInstance(lines);
      });
}

tk::Stream<ConnectionFailurePtr> ConnectionRepositoryImpl::watchRuntimeAlerts() {
  return deps_.singboxService->watchLogs(deps_.directories.workingDir / "box.log")
      .map([](const std::vector<std::string>& lines) { return mapRuntimeAlert(lines); })
      .where([](const ConnectionFailurePtr& f) { return f != nullptr; })
      .distinct([](const ConnectionFailurePtr& a, const ConnectionFailurePtr& b) {
        return sameFailure(a, b);
      });
}

}  // namespace app::features::connection
