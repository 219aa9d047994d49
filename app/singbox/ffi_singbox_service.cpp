#include "app/singbox/ffi_singbox_service.h"

#include <stdexcept>
#include <utility>

#include "app/core/logger/logger.h"
#include "app/singbox/core_envelope.h"
#include "app/singbox/polled_watch.h"

namespace app::singbox {
namespace {

using namespace std::chrono_literals;
using envelope::Json;

constexpr tk::Duration kStatusPause = 500ms;
constexpr tk::Duration kStatsPause = 500ms;
constexpr tk::Duration kGroupsPause = 800ms;
constexpr char kCoreServiceStopped[] = "core service is not started";

const core::logger::Logger& logger() { return core::logger::Logger::named("FFISingboxService"); }

// Copies a text the core returned and hands it back to the core at once.
std::string takeCString(SingboxNativeLibrary& library, char* text) {
  if (text == nullptr) return "";
  std::string copy(text);
  library.freeString(text);
  if (LogTail::sanitizeUtf8(copy) != copy) {
    throw std::runtime_error("the core answered a text that is not UTF-8");
  }
  return copy;
}

template <class T>
CoreTask<T> failedTask(std::string error) {
  return [error] { return tk::makeValueFuture(CoreResult<T>(std::unexpected(error))); };
}

std::optional<SingboxAlert> alertFromMessageType(std::int64_t type) {
  switch (type) {
    case 1:
      return SingboxAlert::emptyConfiguration;
    case 2:
      return SingboxAlert::startCommandServer;
    case 3:
      return SingboxAlert::createService;
    case 4:
      return SingboxAlert::startService;
    default:
      return std::nullopt;
  }
}

// The member `camel`, or `snake` when `camel` is missing or null, as text.
std::string camelOrSnake(const Json& object, std::string_view camel, std::string_view snake) {
  auto value = envelope::readKey(object, {camel});
  if (!value || value->is_null()) value = envelope::readKey(object, {snake});
  return envelope::asString(value);
}

// A text member that reads "" when missing or null.
std::string textOrEmpty(const Json& object, std::string_view key) {
  auto value = envelope::readKey(object, {key});
  return value && !value->is_null() ? envelope::asString(value) : std::string();
}

CoreResult<tk::Unit> errString(const std::string& text) {
  if (text.empty()) return tk::Unit{};
  return std::unexpected(text);
}

}  // namespace

SingboxStatus readStatusSnapshot(const std::string& text) {
  const Json env = envelope::parseEnvelope(text);
  if (!envelope::isOk(env)) return SingboxStatus::stopped(std::nullopt, envelope::errorOf(env));
  const Json data = envelope::dataMap(env);
  const auto state = envelope::asInt(envelope::readKey(data, {"coreState", "core_state"}));
  const auto type = envelope::asInt(envelope::readKey(data, {"messageType", "message_type"}));
  std::string message = envelope::asString(envelope::readKey(data, {"message"}));
  switch (state) {
    case 1:
      return SingboxStatus::starting();
    case 2:
      return SingboxStatus::started();
    case 3:
      return SingboxStatus::stopping();
    default:
      return SingboxStatus::stopped(
          alertFromMessageType(type),
          message.empty() ? std::nullopt : std::optional<std::string>(std::move(message)));
  }
}

SingboxStats readStatsSnapshot(const std::string& text) {
  const Json env = envelope::parseEnvelope(text);
  if (!envelope::isOk(env)) return {};
  const Json data = envelope::dataMap(env);
  auto read = [&data](std::string_view camel, std::string_view snake) {
    return envelope::asInt(envelope::readKey(data, {camel, snake}));
  };
  SingboxStats s;
  s.connectionsIn = read("connectionsIn", "connections_in");
  s.connectionsOut = read("connectionsOut", "connections_out");
  s.uplink = read("uplink", "uplink");
  s.downlink = read("downlink", "downlink");
  s.uplinkTotal = read("uplinkTotal", "uplink_total");
  s.downlinkTotal = read("downlinkTotal", "downlink_total");
  return s;
}

std::vector<SingboxOutboundGroup> readOutboundsSnapshot(
    const std::string& text, const std::function<void(const std::string&)>& warning) {
  const Json env = envelope::parseEnvelope(text);
  if (!envelope::isOk(env)) {
    const std::string error = envelope::errorOf(env);
    if (error != kCoreServiceStopped && warning)
      warning("read outbounds snapshot failed: " + error);
    return {};
  }
  const auto items = envelope::readKey(envelope::dataMap(env), {"items"});
  std::vector<SingboxOutboundGroup> groups;
  if (!items || !items->is_array()) return groups;
  for (const auto& entry : *items) {
    if (!entry.is_object()) continue;
    SingboxOutboundGroup group;
    group.tag = envelope::asString(envelope::readKey(entry, {"tag"}));
    group.type = proxyTypeFromJson(envelope::asString(envelope::readKey(entry, {"type"})));
    if (auto selected = envelope::readKey(entry, {"selected"}); selected && selected->is_object()) {
      group.selected = envelope::asString(envelope::readKey(*selected, {"tag"}));
    }
    if (auto members = envelope::readKey(entry, {"items"}); members && members->is_array()) {
      for (const auto& member : *members) {
        if (!member.is_object()) continue;
        SingboxOutboundGroupItem item;
        item.tag = textOrEmpty(member, "tag");
        auto type = envelope::readKey(member, {"type"});
        item.type = type && !type->is_null() ? proxyTypeFromJson(envelope::asString(type))
                                             : ProxyType::unknown;
        item.urlTestDelay =
            envelope::asInt(envelope::readKey(member, {"urlTestDelay", "url_test_delay"}));
        group.items.push_back(std::move(item));
      }
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

std::shared_ptr<SingboxService> SingboxService::create(SingboxServiceOptions options) {
  return std::make_shared<FFISingboxService>(std::move(options));
}

FFISingboxService::FFISingboxService(SingboxServiceOptions options) : options_(std::move(options)) {
  if (!options_.fileWatcher) options_.fileWatcher = FileWatcher::desktop();
  if (options_.clock == nullptr) options_.clock = &tk::Clock::system();
}

FFISingboxService::~FFISingboxService() = default;

void FFISingboxService::validateNativeBindings() {
  auto loaded = SingboxNativeLibrary::load(options_.libraryName);
  if (loaded) {
    box_ = *loaded;
    nativeReady_ = true;
    readinessError_.reset();
    return;
  }
  nativeReady_ = false;
  readinessError_ = kMismatchPrefix + loaded.error();
  logger().error(*readinessError_);
}

std::optional<std::string> FFISingboxService::readyError() {
  if (nativeReady_) return std::nullopt;
  validateNativeBindings();
  if (nativeReady_) return std::nullopt;
  return readinessError_.value_or(kNotReady);
}

tk::Future<void> FFISingboxService::init() {
  validateNativeBindings();
  if (nativeReady_) logger().info("tarnwick-core loaded [" + box_->path() + "]");
  return tk::makeReadyFuture();
}

tk::Future<std::string> FFISingboxService::withFfiLock(Call call) {
  return ffi_->run([box = box_, call = std::move(call)] { return takeCString(*box, call(*box)); });
}

template <class T>
CoreTask<T> FFISingboxService::task(
    Readiness when, Call call,
    std::function<CoreResult<T>(FFISingboxService&, const std::string&)> read) {
  if (when == Readiness::atCreation) {
    if (auto error = readyError()) return failedTask<T>(*error);
  }
  std::weak_ptr<FFISingboxService> weak = weak_from_this();
  return [weak, when, call = std::move(call), read = std::move(read)]() {
    auto self = weak.lock();
    if (!self) {
      return tk::makeErrorFuture<CoreResult<T>>(
          std::make_exception_ptr(tk::CancelledError("the core bridge is gone")));
    }
    if (when == Readiness::atRun) {
      if (auto error = self->readyError()) {
        return tk::makeValueFuture(CoreResult<T>(std::unexpected(*error)));
      }
    }
    return self->withFfiLock(call).then([weak, read](const std::string& text) {
      auto service = weak.lock();
      if (!service) throw tk::CancelledError("the core bridge is gone");
      return read(*service, text);
    });
  };
}

CoreTask<tk::Unit> FFISingboxService::runErrString(Readiness when, Call call, bool invalidates) {
  return task<tk::Unit>(when, std::move(call),
                        [invalidates](FFISingboxService& self, const std::string& text) {
                          auto result = errString(text);
                          if (result && invalidates) self.invalidateWatchStreams();
                          return result;
                        });
}

CoreTask<tk::Unit> FFISingboxService::runEnvelope(Call call) {
  return task<tk::Unit>(Readiness::atRun, std::move(call),
                        [](FFISingboxService&, const std::string& text) -> CoreResult<tk::Unit> {
                          const Json env = envelope::parseEnvelope(text);
                          if (envelope::isOk(env)) return tk::Unit{};
                          return std::unexpected(envelope::errorOf(env));
                        });
}

CoreTask<tk::Unit> FFISingboxService::setup(const core::app_info::AppDirectoriesEntity& directories,
                                            bool debug) {
  return runErrString(
      Readiness::atRun,
      [base = directories.baseDir.string(), working = directories.workingDir.string(),
       temp = directories.tempDir.string(), debug](SingboxNativeLibrary& core) {
        return core.setup(base.c_str(), working.c_str(), temp.c_str(), 0, "", "", 0, debug);
      },
      false);
}

CoreTask<tk::Unit> FFISingboxService::validateConfigByPath(const std::string& path,
                                                           const std::string& tempPath,
                                                           bool debug) {
  return task<tk::Unit>(
      Readiness::atRun,
      [path, tempPath, debug](SingboxNativeLibrary& core) {
        return core.parseConfig(path.c_str(), tempPath.c_str(), debug);
      },
      [](FFISingboxService&, const std::string& text) -> CoreResult<tk::Unit> {
        const Json env = envelope::parseEnvelope(text);
        if (!envelope::isOk(env)) return std::unexpected(envelope::errorOf(env));
        const Json data = envelope::dataMap(env);
        const auto code =
            envelope::asInt(envelope::readKey(data, {"responseCode", "response_code"}));
        if (code == 0) return tk::Unit{};
        std::string message = envelope::asString(envelope::readKey(data, {"message"}));
        return std::unexpected(message.empty() ? std::string("parse config failed") : message);
      });
}

CoreTask<tk::Unit> FFISingboxService::changeOptions(const nlohmann::ordered_json& options) {
  std::string text;
  try {
    text = options.dump();
  } catch (...) {
    return [error = std::current_exception()] {
      return tk::makeErrorFuture<CoreResult<tk::Unit>>(error);
    };
  }
  return runErrString(
      Readiness::atCreation,
      [text = std::move(text)](SingboxNativeLibrary& core) {
        return core.changeCoreSettings(text.c_str());
      },
      false);
}

CoreTask<std::string> FFISingboxService::generateFullConfigByPath(const std::string& path) {
  return task<std::string>(
      Readiness::atRun,
      [path](SingboxNativeLibrary& core) { return core.generateConfig(path.c_str()); },
      [](FFISingboxService&, const std::string& text) -> CoreResult<std::string> {
        const Json env = envelope::parseEnvelope(text);
        if (!envelope::isOk(env)) return std::unexpected(envelope::errorOf(env));
        std::string config = envelope::asString(
            envelope::readKey(envelope::dataMap(env), {"configContent", "config_content"}));
        if (config.empty()) return std::unexpected(std::string("empty generated config"));
        return config;
      });
}

CoreTask<tk::Unit> FFISingboxService::start(const std::string& configPath,
                                            bool disableMemoryLimit) {
  return runErrString(
      Readiness::atCreation,
      [configPath, disableMemoryLimit](SingboxNativeLibrary& core) {
        return core.start(configPath.c_str(), disableMemoryLimit);
      },
      true);
}

CoreTask<tk::Unit> FFISingboxService::restart(const std::string& configPath,
                                              bool disableMemoryLimit) {
  return runErrString(
      Readiness::atCreation,
      [configPath, disableMemoryLimit](SingboxNativeLibrary& core) {
        return core.restart(configPath.c_str(), disableMemoryLimit);
      },
      true);
}

CoreTask<tk::Unit> FFISingboxService::stop() {
  return runErrString(
      Readiness::atCreation, [](SingboxNativeLibrary& core) { return core.stop(); }, true);
}

CoreTask<tk::Unit> FFISingboxService::setSystemProxyEnabled(bool enabled) {
  return runEnvelope(
      [enabled](SingboxNativeLibrary& core) { return core.setSystemProxyEnabled(enabled); });
}

CoreTask<tk::Unit> FFISingboxService::urlTest(const std::string& groupTag) {
  return runEnvelope(
      [groupTag](SingboxNativeLibrary& core) { return core.urlTest(groupTag.c_str()); });
}

CoreTask<tk::Unit> FFISingboxService::selectOutbound(const std::string& groupTag,
                                                     const std::string& outboundTag) {
  return runEnvelope([groupTag, outboundTag](SingboxNativeLibrary& core) {
    return core.selectOutbound(groupTag.c_str(), outboundTag.c_str());
  });
}

CoreTask<WarpGenerationResult> FFISingboxService::generateWarpConfig(const std::string& licenseKey,
                                                                     const std::string& accessToken,
                                                                     const std::string& accountId) {
  return task<WarpGenerationResult>(
      Readiness::atRun,
      // The export takes the account id before the access token.
      [licenseKey, accessToken, accountId](SingboxNativeLibrary& core) {
        return core.generateWarpConfig(licenseKey.c_str(), accountId.c_str(), accessToken.c_str());
      },
      [](FFISingboxService&, const std::string& text) -> CoreResult<WarpGenerationResult> {
        const Json env = envelope::parseEnvelope(text);
        if (!envelope::isOk(env)) return std::unexpected(envelope::errorOf(env));
        const Json data = envelope::dataMap(env);
        const auto account = envelope::readKey(data, {"account"});
        const auto config = envelope::readKey(data, {"config"});
        if (!account || !account->is_object() || !config || !config->is_object()) {
          return std::unexpected(std::string("invalid warp response payload"));
        }
        WarpGenerationResult result;
        result.accessToken = camelOrSnake(*account, "accessToken", "access_token");
        result.accountId = camelOrSnake(*account, "accountId", "account_id");
        result.log = envelope::asString(envelope::readKey(data, {"log"}));
        nlohmann::ordered_json wireguard;
        wireguard["private-key"] = camelOrSnake(*config, "privateKey", "private_key");
        wireguard["local-address-ipv4"] =
            camelOrSnake(*config, "localAddressIpv4", "local_address_ipv4");
        wireguard["local-address-ipv6"] =
            camelOrSnake(*config, "localAddressIpv6", "local_address_ipv6");
        wireguard["peer-public-key"] = camelOrSnake(*config, "peerPublicKey", "peer_public_key");
        wireguard["client-id"] = camelOrSnake(*config, "clientId", "client_id");
        result.wireguardConfig = wireguard.dump();
        return result;
      });
}

template <class T>
tk::Stream<T> FFISingboxService::watch(std::optional<tk::Stream<T>>& cache, tk::Duration pause,
                                       std::function<T(const std::string&)> neutral,
                                       std::function<tk::Future<T>()> read,
                                       std::function<bool(const T&, const T&)> same) {
  if (auto error = readyError()) return tk::Stream<T>::value(neutral(*error));
  if (!cache) cache = PolledWatch<T>::stream(std::move(read), pause, *options_.clock, same);
  return *cache;
}

tk::Stream<SingboxStatus> FFISingboxService::watchStatus() {
  std::weak_ptr<FFISingboxService> weak = weak_from_this();
  return watch<SingboxStatus>(
      statusStream_, kStatusPause,
      [](const std::string& error) { return SingboxStatus::stopped(std::nullopt, error); },
      [weak] {
        auto self = weak.lock();
        if (!self)
          return tk::makeErrorFuture<SingboxStatus>(
              std::make_exception_ptr(tk::CancelledError("the core bridge is gone")));
        return self->withFfiLock([](SingboxNativeLibrary& core) { return core.getCoreInfo(); })
            .then([](const std::string& text) { return readStatusSnapshot(text); });
      },
      std::equal_to<SingboxStatus>());
}

tk::Stream<SingboxStats> FFISingboxService::watchStats() {
  std::weak_ptr<FFISingboxService> weak = weak_from_this();
  return watch<SingboxStats>(
      statsStream_, kStatsPause, [](const std::string&) { return SingboxStats{}; },
      [weak] {
        auto self = weak.lock();
        if (!self)
          return tk::makeErrorFuture<SingboxStats>(
              std::make_exception_ptr(tk::CancelledError("the core bridge is gone")));
        return self->withFfiLock([](SingboxNativeLibrary& core) { return core.getSystemInfo(); })
            .then([](const std::string& text) { return readStatsSnapshot(text); });
      },
      // Every reading of a running engine is passed on, repeats too: the rates are worked out
      // over the time between readings, and a repeat is what says no bytes moved since. Only the
      // empty reading (no engine) is not repeated.
      [](const SingboxStats& passed, const SingboxStats& now) {
        return passed == now && now == SingboxStats{};
      });
}

tk::Future<FFISingboxService::Groups> FFISingboxService::readOutbounds(bool mainOnly) {
  return withFfiLock(
             [mainOnly](SingboxNativeLibrary& core) { return core.getOutboundsInfo(mainOnly); })
      .then([](const std::string& text) {
        return readOutboundsSnapshot(text,
                                     [](const std::string& warning) { logger().warning(warning); });
      });
}

tk::Stream<std::vector<SingboxOutboundGroup>> FFISingboxService::watchGroups() {
  std::weak_ptr<FFISingboxService> weak = weak_from_this();
  return watch<Groups>(
      groupsStream_, kGroupsPause, [](const std::string&) { return Groups{}; },
      [weak] {
        auto self = weak.lock();
        if (!self)
          return tk::makeErrorFuture<Groups>(
              std::make_exception_ptr(tk::CancelledError("the core bridge is gone")));
        return self->readOutbounds(false);
      },
      std::equal_to<Groups>());
}

tk::Stream<std::vector<SingboxOutboundGroup>> FFISingboxService::watchActiveGroups() {
  std::weak_ptr<FFISingboxService> weak = weak_from_this();
  return watch<Groups>(
      activeGroupsStream_, kGroupsPause, [](const std::string&) { return Groups{}; },
      [weak] {
        auto self = weak.lock();
        if (!self)
          return tk::makeErrorFuture<Groups>(
              std::make_exception_ptr(tk::CancelledError("the core bridge is gone")));
        return self->readOutbounds(true);
      },
      std::equal_to<Groups>());
}

void FFISingboxService::invalidateWatchStreams() {
  statusStream_.reset();
  statsStream_.reset();
  groupsStream_.reset();
  activeGroupsStream_.reset();
}

tk::Stream<std::vector<std::string>> FFISingboxService::watchLogs(
    const std::filesystem::path& path) {
  using Lines = std::vector<std::string>;
  return tk::Stream<Lines>::create(
      [tail = logTail_, watcher = options_.fileWatcher, path](tk::Emitter<Lines> emitter) {
        try {
          emitter.add(tail->read(path));
        } catch (...) {
          emitter.addError(std::current_exception());
          emitter.close();
          return std::function<void()>();
        }
        auto changes = std::make_shared<tk::Subscription>(watcher->watch(path).listen(
            [tail, path, emitter](const FileChange& change) {
              if (change == FileChange::other) {
                emitter.add(tail->lines());
                return;
              }
              try {
                emitter.add(tail->read(path));
              } catch (...) {
                emitter.addError(std::current_exception());
              }
            },
            [emitter](std::exception_ptr error) { emitter.addError(error); }));
        return std::function<void()>([changes] { changes->cancel(); });
      });
}

CoreTask<tk::Unit> FFISingboxService::clearLogs() {
  return [tail = logTail_] {
    tail->clear();
    return tk::makeValueFuture(CoreResult<tk::Unit>(tk::Unit{}));
  };
}

}  // namespace app::singbox
