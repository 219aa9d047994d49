// The core bridge over the C exports of the core library (see singbox_service.h for the
// contract). The library is opened on first need: `init` makes the first attempt, and while it
// has not succeeded every operation and watcher except the log tail tries again before it acts,
// failing with the readiness text when the library still cannot be opened. Core calls run on
// one serial worker; the service's own state is touched on the main loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/singbox/log_tail.h"
#include "app/singbox/singbox_native_library.h"
#include "app/singbox/singbox_service.h"
#include "toolkit/async/executor.h"

namespace app::singbox {

class FFISingboxService final : public SingboxService,
                                public std::enable_shared_from_this<FFISingboxService> {
 public:
  explicit FFISingboxService(SingboxServiceOptions options);
  ~FFISingboxService() override;

  tk::Future<void> init() override;
  CoreTask<tk::Unit> setup(const core::app_info::AppDirectoriesEntity& directories,
                           bool debug) override;
  CoreTask<tk::Unit> validateConfigByPath(const std::string& path, const std::string& tempPath,
                                          bool debug) override;
  CoreTask<tk::Unit> changeOptions(const nlohmann::ordered_json& options) override;
  CoreTask<std::string> generateFullConfigByPath(const std::string& path) override;
  CoreTask<tk::Unit> start(const std::string& configPath, bool disableMemoryLimit) override;
  CoreTask<tk::Unit> restart(const std::string& configPath, bool disableMemoryLimit) override;
  CoreTask<tk::Unit> stop() override;
  CoreTask<tk::Unit> setSystemProxyEnabled(bool enabled) override;
  CoreTask<tk::Unit> urlTest(const std::string& groupTag) override;
  CoreTask<tk::Unit> selectOutbound(const std::string& groupTag,
                                    const std::string& outboundTag) override;
  CoreTask<WarpGenerationResult> generateWarpConfig(const std::string& licenseKey,
                                                    const std::string& accessToken,
                                                    const std::string& accountId) override;

  tk::Stream<SingboxStatus> watchStatus() override;
  tk::Stream<SingboxStats> watchStats() override;
  tk::Stream<std::vector<SingboxOutboundGroup>> watchGroups() override;
  tk::Stream<std::vector<SingboxOutboundGroup>> watchActiveGroups() override;
  tk::Stream<std::vector<std::string>> watchLogs(const std::filesystem::path& path) override;
  CoreTask<tk::Unit> clearLogs() override;

  // The readiness texts.
  static constexpr char kMismatchPrefix[] =
      "tarnwick-core native exports mismatch, please update desktop core library: ";
  static constexpr char kNotReady[] =
      "tarnwick-core not ready, please rebuild/sync desktop core library";

 private:
  using Call = std::function<char*(SingboxNativeLibrary&)>;
  using Groups = std::vector<SingboxOutboundGroup>;
  enum class Readiness { atCreation, atRun };

  // Opens the library when it is not open yet; never throws.
  void validateNativeBindings();
  // None when the library is open (after a fresh attempt if needed), else the failure text.
  std::optional<std::string> readyError();
  // Queues one core call on the worker; answers the core's text, copied and released.
  tk::Future<std::string> withFfiLock(Call call);
  // A task that asks readiness where `when` says, makes the call and reads its text with `read`.
  template <class T>
  CoreTask<T> task(Readiness when, Call call,
                   std::function<CoreResult<T>(FFISingboxService&, const std::string&)> read);
  // The error text form: empty is success; `invalidates` drops the cached watchers on success.
  CoreTask<tk::Unit> runErrString(Readiness when, Call call, bool invalidates);
  // The plain envelope form: ok is success, the data is not read.
  CoreTask<tk::Unit> runEnvelope(Call call);

  // The cached shared poller, or one neutral value (made from the readiness text) and the end.
  template <class T>
  tk::Stream<T> watch(std::optional<tk::Stream<T>>& cache, tk::Duration pause,
                      std::function<T(const std::string&)> neutral,
                      std::function<tk::Future<T>()> read,
                      std::function<bool(const T&, const T&)> same);
  tk::Future<Groups> readOutbounds(bool mainOnly);
  void invalidateWatchStreams();

  SingboxServiceOptions options_;
  bool nativeReady_ = false;
  std::optional<std::string> readinessError_;
  std::shared_ptr<SingboxNativeLibrary> box_;
  std::optional<tk::Stream<SingboxStatus>> statusStream_;
  std::optional<tk::Stream<SingboxStats>> statsStream_;
  std::optional<tk::Stream<Groups>> groupsStream_;
  std::optional<tk::Stream<Groups>> activeGroupsStream_;
  std::shared_ptr<LogTail> logTail_ = std::make_shared<LogTail>();
  // Declared last, so it is shut down (its running call finished) before anything else goes.
  std::unique_ptr<tk::SerialExecutor> ffi_ = std::make_unique<tk::SerialExecutor>();
};

// The readers of the pollers, on the text of one core answer.
SingboxStatus readStatusSnapshot(const std::string& text);
SingboxStats readStatsSnapshot(const std::string& text);
// `warning` receives the failure unless it is the core's "not started" answer.
std::vector<SingboxOutboundGroup> readOutboundsSnapshot(
    const std::string& text, const std::function<void(const std::string&)>& warning);

}  // namespace app::singbox
