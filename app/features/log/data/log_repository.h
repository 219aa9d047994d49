// The two log files and the parsed core log. `init` prepares the log directory and empties (or
// creates) "box.log" and "app.log"; `watchLogs` parses every list the core bridge's shared log
// tail emits (at most 300 lines, oldest first); `clearLogs` empties that tail and both files.
// Operations answer a failure or a value and never throw. Main loop thread only.
#pragma once

#include <memory>
#include <vector>

#include "app/core/logger/logger.h"
#include "app/core/model/failures.h"
#include "app/features/log/data/log_path_resolver.h"
#include "app/features/log/model/log_entity.h"
#include "app/features/log/model/log_failure.h"
#include "app/singbox/singbox_service_provider.h"
#include "toolkit/state/future_provider.h"

namespace app::features::log {

using core::model::Either;
using core::model::Task;

class LogRepository {
 public:
  virtual ~LogRepository() = default;
  virtual Task<tk::Unit> init() = 0;
  // A delivery is either a failure or the parsed lines, oldest first.
  virtual tk::Stream<Either<std::vector<LogEntity>>> watchLogs() = 0;
  virtual Task<tk::Unit> clearLogs() = 0;
};

class LogRepositoryImpl final : public LogRepository, public core::logger::InfraLogger {
 public:
  LogRepositoryImpl(std::shared_ptr<singbox::SingboxService> singbox, LogPathResolver paths)
      : singbox_(std::move(singbox)), paths_(std::move(paths)) {}

  Task<tk::Unit> init() override;
  tk::Stream<Either<std::vector<LogEntity>>> watchLogs() override;
  Task<tk::Unit> clearLogs() override;

 private:
  tk::Future<Either<tk::Unit>> clear();

  std::shared_ptr<singbox::SingboxService> singbox_;
  LogPathResolver paths_;
};

// The repository after a successful `init`, or the LogFailure of a failed one as the value.
inline const tk::state::FutureProvider<Either<std::shared_ptr<LogRepository>>>
    logRepositoryProvider(
        [](tk::state::Ref& ref) -> tk::Future<Either<std::shared_ptr<LogRepository>>> {
          std::shared_ptr<LogRepository> repo = std::make_shared<LogRepositoryImpl>(
              ref.watch(singbox::singboxServiceProvider), ref.watch(logPathResolverProvider));
          const auto initialized = repo->init()();
          const Either<tk::Unit> result = co_await initialized;
          if (!result) co_return std::unexpected(result.error());
          co_return repo;
        },
        {.name = "logRepositoryProvider"});

}  // namespace app::features::log
