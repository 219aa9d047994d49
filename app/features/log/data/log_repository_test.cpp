#include "app/features/log/data/log_repository.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/core/testing/test_support.h"
#include "app/singbox/ffi_singbox_service.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace app::features::log {
namespace {

namespace fs = std::filesystem;
using core::testing::readFile;

// A file watcher the test triggers by hand.
class ManualFileWatcher final : public singbox::FileWatcher {
 public:
  tk::Stream<singbox::FileChange> watch(const fs::path&) override { return changes.stream(); }
  tk::StreamController<singbox::FileChange> changes;
};

template <class T>
T await(const tk::Future<T>& f) {
  EXPECT_TRUE(tk::runUntil([&] { return f.isReady(); }));
  return f.value();
}

class LogRepositoryTest : public ::testing::Test {
 protected:
  LogRepositoryTest() : logs(core::testing::recordLogs()) {
    singbox::SingboxServiceOptions options;
    options.libraryName = "no-such-core.so";
    options.clock = &clock;
    options.fileWatcher = watcher;
    bridge = singbox::SingboxService::create(options);
  }
  fs::path dir() const { return home.path() / "work" / "dir"; }
  LogPathResolver paths() const { return LogPathResolver(dir()); }
  void append(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::app) << text;
  }
  bool logged(const std::string& text) const {
    for (const auto& r : logs->records) {
      if (r.text().find(text) != std::string::npos) return true;
    }
    return false;
  }

  core::testing::TempDataHome home;
  std::shared_ptr<core::testing::RecordingPrinter> logs;
  tk::VirtualClock clock;
  std::shared_ptr<ManualFileWatcher> watcher = std::make_shared<ManualFileWatcher>();
  std::shared_ptr<singbox::SingboxService> bridge;
};

TEST_F(LogRepositoryTest, InitCreatesTheDirectoryAndEmptiesBothFilesOnLaterRuns) {
  LogRepositoryImpl repo(bridge, paths());
  ASSERT_TRUE(await(repo.init()()));
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_EQ(readFile(paths().coreFile()), "");
  EXPECT_EQ(readFile(paths().appFile()), "");
  append(paths().coreFile(), "old core\n");
  append(paths().appFile(), "old app\n");
  ASSERT_TRUE(await(repo.init()()));
  EXPECT_EQ(fs::file_size(paths().coreFile()), 0u);
  EXPECT_EQ(fs::file_size(paths().appFile()), 0u);
}

TEST_F(LogRepositoryTest, InitFailsWhenTheDirectoryCannotBeMade) {
  fs::create_directories(home.path() / "work");
  std::ofstream(home.path() / "work" / "dir") << "a file where the directory belongs";
  LogRepositoryImpl repo(bridge, paths());
  auto result = await(repo.init()());
  ASSERT_FALSE(result);
  auto* failure = dynamic_cast<const LogFailure*>(result.error().get());
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->toString().starts_with("LogFailure.unexpected(error: "));
}

TEST_F(LogRepositoryTest, WatchParsesTheGrowingCoreLogAndClearStartsOver) {
  LogRepositoryImpl repo(bridge, paths());
  ASSERT_TRUE(await(repo.init()()));
  std::vector<std::vector<LogEntity>> seen;
  auto sub = repo.watchLogs().listen([&](const Either<std::vector<LogEntity>>& d) {
    ASSERT_TRUE(d);
    seen.push_back(*d);
  });
  tk::drainMainLoop();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].empty());

  append(paths().coreFile(), "+0000 2024-05-01 12:00:00 INFO first\n+0000 2024-05-01 12:00:01 WA");
  watcher->changes.add(singbox::FileChange::modified);
  tk::drainMainLoop();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(seen[1].size(), 1u);
  EXPECT_EQ(seen[1][0].message, "first");
  append(paths().coreFile(), "RN second\n");
  watcher->changes.add(singbox::FileChange::modified);
  tk::drainMainLoop();
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_EQ(seen[2].size(), 2u);
  EXPECT_EQ(seen[2][1].level, LogLevel::warn);
  EXPECT_EQ(seen[2][1].message, "second");

  append(paths().appFile(), "app line\n");
  ASSERT_TRUE(await(repo.clearLogs()()));
  EXPECT_EQ(fs::file_size(paths().coreFile()), 0u);
  EXPECT_EQ(fs::file_size(paths().appFile()), 0u);
  append(paths().coreFile(), "ERROR after clear\n");
  watcher->changes.add(singbox::FileChange::modified);
  tk::drainMainLoop();
  ASSERT_EQ(seen.back().size(), 1u);
  EXPECT_EQ(seen.back()[0].message, "after clear");
}

TEST_F(LogRepositoryTest, AStreamErrorIsLoggedAndDelivered) {
  LogRepositoryImpl repo(bridge, paths());
  ASSERT_TRUE(await(repo.init()()));
  std::vector<bool> deliveries;
  auto sub = repo.watchLogs().listen(
      [&](const Either<std::vector<LogEntity>>& d) { deliveries.push_back(d.has_value()); });
  tk::drainMainLoop();
  watcher->changes.addError(std::make_exception_ptr(std::runtime_error("monitor gone")));
  tk::drainMainLoop();
  EXPECT_EQ(deliveries, (std::vector<bool>{true, false}));
  EXPECT_TRUE(logged("error watching logs"));
}

TEST_F(LogRepositoryTest, ClearSucceedsWhenTheFilesCannotBeWritten) {
  LogRepositoryImpl repo(bridge, paths());
  ASSERT_TRUE(await(repo.init()()));
  fs::remove(paths().appFile());
  fs::create_directory(paths().appFile());  // a directory cannot be opened for writing
  append(paths().coreFile(), "still emptied\n");
  EXPECT_TRUE(await(repo.clearLogs()()));
  EXPECT_TRUE(logged("failed to truncate log files"));
  EXPECT_EQ(fs::file_size(paths().coreFile()), 0u);
}

}  // namespace
}  // namespace app::features::log
