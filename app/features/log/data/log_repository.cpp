#include "app/features/log/data/log_repository.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/features/log/data/log_parser.h"

namespace app::features::log {
namespace {

using core::model::FailurePtr;

core::model::ErrorMapper mapper() {
  return [](std::exception_ptr e, std::optional<std::string> stack) -> FailurePtr {
    return std::make_shared<LogFailure>(std::move(e), std::move(stack));
  };
}

// Empties `file`, creating it when missing; the file log and the engine append, so their next
// lines go to the start of the emptied file.
void emptyFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot empty " + file.string());
  ::close(fd);
}

}  // namespace

Task<tk::Unit> LogRepositoryImpl::init() {
  return core::model::exceptionHandler<tk::Unit>(
      [paths = paths_]() {
        std::filesystem::create_directories(paths.directory());
        emptyFile(paths.coreFile());
        emptyFile(paths.appFile());
        return tk::makeValueFuture(Either<tk::Unit>(tk::Unit{}));
      },
      mapper());
}

tk::Stream<Either<std::vector<LogEntity>>> LogRepositoryImpl::watchLogs() {
  using Delivery = Either<std::vector<LogEntity>>;
  auto lines = singbox_->watchLogs(paths_.coreFile());
  return tk::Stream<Delivery>::create([this, lines](tk::Emitter<Delivery> out) {
    auto sub = std::make_shared<tk::Subscription>(lines.listen(
        [out](const std::vector<std::string>& batch) {
          std::vector<LogEntity> parsed;
          parsed.reserve(batch.size());
          for (const auto& line : batch) parsed.push_back(LogParser::parseSingbox(line));
          out.add(Delivery(std::move(parsed)));
        },
        [this, out](std::exception_ptr error) {
          loggy().warning("error watching logs", error);
          out.add(Delivery(std::unexpected(std::make_shared<LogFailure>(error))));
        },
        [out] { out.close(); }));
    return std::function<void()>([sub] { sub->cancel(); });
  });
}

// A member, not a lambda: the coroutine outlives the task object that starts it.
tk::Future<Either<tk::Unit>> LogRepositoryImpl::clear() {
  std::exception_ptr bufferError;
  try {
    auto cleared = co_await singbox_->clearLogs()();
    if (!cleared) bufferError = std::make_exception_ptr(std::runtime_error(cleared.error()));
  } catch (...) {
    bufferError = std::current_exception();
  }
  if (bufferError) {
    loggy().warning("failed to clear core log buffer: " + LogFailure(bufferError).toString());
  }
  // Both files are emptied even when the first one fails.
  std::exception_ptr truncateError;
  for (const auto& file : {paths_.coreFile(), paths_.appFile()}) {
    try {
      emptyFile(file);
    } catch (...) {
      truncateError = std::current_exception();
    }
  }
  if (truncateError) loggy().warning("failed to truncate log files", truncateError);
  co_return tk::Unit{};
}

Task<tk::Unit> LogRepositoryImpl::clearLogs() {
  return core::model::exceptionHandler<tk::Unit>([this] { return clear(); }, mapper());
}

}  // namespace app::features::log
