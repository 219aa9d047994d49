// Opening the core library: missing, found in the current directory only after the loader's own
// search failed, put in place after a failed start-up, found by its bare name, and one run of the
// real core's setup, options and profile check. The real core is process-wide (setup changes the
// current directory and the crash output), so those cases run in child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/core/testing/test_support.h"
#include "app/singbox/ffi_singbox_service.h"
#include "app/singbox/testing/core_bridges.h"
#include "app/testing/fake_core/fake_core.h"
#include "base/testing/test_paths.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace app::singbox {
namespace {

using app::core::testing::inChild;
using ::app::singbox::testing::bridgeOver;
using ::app::singbox::testing::loopbackOptions;
using core::logger::LogLevel;
using core::testing::readFile;

template <class T>
CoreResult<T> run(const CoreTask<T>& task) {
  auto f = task();
  EXPECT_TRUE(tk::runUntil([&] { return f.isReady(); }));
  return f.value();
}

template <class T>
std::vector<T> drain(const tk::Stream<T>& stream) {
  std::vector<T> values;
  bool done = false;
  auto sub = stream.listen([&](const T& v) { values.push_back(v); }, {}, [&] { done = true; });
  EXPECT_TRUE(tk::runUntil([&] { return done; }));
  return values;
}

std::vector<std::string> messagesAt(const core::testing::RecordingPrinter& logs, LogLevel level) {
  std::vector<std::string> out;
  for (const auto& r : logs.records) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

// Keeps the current directory of the test process.
struct CurrentDirectory {
  std::filesystem::path saved = std::filesystem::current_path();
  ~CurrentDirectory() { std::filesystem::current_path(saved); }
};

const std::string kMismatch = FFISingboxService::kMismatchPrefix;

TEST(CoreLibraryLoading, AMissingLibraryLeavesStartUpGoingAndEveryCallTriesAgain) {
  auto logs = core::testing::recordLogs();
  tk::VirtualClock clock;
  auto core = bridgeOver("vexlane-missing-core.so", clock);
  auto started = core->init();
  ASSERT_TRUE(tk::runUntil([&] { return started.isReady(); }));
  EXPECT_FALSE(started.hasError());
  auto errors = messagesAt(*logs, LogLevel::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(kMismatch, 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("vexlane-missing-core.so"), std::string::npos);
  auto warnings = messagesAt(*logs, LogLevel::warning);
  ASSERT_EQ(warnings.size(), 1u);
  const auto absolute = (std::filesystem::current_path() / "vexlane-missing-core.so").string();
  EXPECT_EQ(warnings[0].rfind("load native library failed at [vexlane-missing-core.so], trying [" +
                                  absolute + "]: ",
                              0),
            0u)
      << warnings[0];

  auto status = drain(core->watchStatus());
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].isStopped());
  EXPECT_FALSE(status[0].alert());
  EXPECT_EQ(status[0].message().value_or("").rfind(kMismatch, 0), 0u);
  EXPECT_EQ(drain(core->watchStats()), std::vector<SingboxStats>{SingboxStats{}});
  EXPECT_EQ(drain(core->watchGroups()), std::vector<std::vector<SingboxOutboundGroup>>{{}});
  EXPECT_EQ(drain(core->watchActiveGroups()), std::vector<std::vector<SingboxOutboundGroup>>{{}});

  for (auto result : {run(core->stop()), run(core->urlTest("select")),
                      run(core->setup({"/b", "/b/tmp", "/b"}, false))}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind(kMismatch, 0), 0u) << result.error();
  }
  // init, four watchers and three operations: one attempt each, each logged again.
  EXPECT_EQ(messagesAt(*logs, LogLevel::error).size(), 8u);
  EXPECT_EQ(messagesAt(*logs, LogLevel::warning).size(), 8u);
  EXPECT_TRUE(run(core->clearLogs()));
}

TEST(CoreLibraryLoading, ALibraryPutInTheCurrentDirectoryLaterIsLoadedByTheNextCall) {
  auto& fake = *new app::testing::FakeCore(::base::testing::built(VEX_FAKE_CORE_LIBRARY));
  fake.reset();
  core::testing::TempDataHome home;
  CurrentDirectory keep;
  std::filesystem::current_path(home.path());
  auto logs = core::testing::recordLogs();
  tk::VirtualClock clock;
  auto core = bridgeOver("vexlane-late-core.so", clock);
  auto started = core->init();
  ASSERT_TRUE(tk::runUntil([&] { return started.isReady(); }));
  auto early = core->changeOptions(nlohmann::ordered_json::object());  // asks readiness now

  std::filesystem::create_symlink(::base::testing::built(VEX_FAKE_CORE_LIBRARY),
                                  home.path() / "vexlane-late-core.so");
  logs->records.clear();
  auto earlyResult = run(early);
  ASSERT_FALSE(earlyResult);
  EXPECT_EQ(earlyResult.error().rfind(kMismatch, 0), 0u);
  EXPECT_TRUE(fake.calls().empty());

  // The loader's own search fails (warning), the current directory serves; no error.
  EXPECT_TRUE(run(core->validateConfigByPath("/c.json", "", false)));
  EXPECT_TRUE(run(core->changeOptions(nlohmann::ordered_json::object())));
  EXPECT_EQ(messagesAt(*logs, LogLevel::warning).size(), 1u);
  EXPECT_TRUE(messagesAt(*logs, LogLevel::error).empty());
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"parseConfig(/c.json,,0)", "changeCoreSettings({})"}));
}

TEST(CoreLibraryLoading, TheRealCoreIsFoundByItsBareName) {
  inChild([](const std::filesystem::path&) {
    auto logs = core::testing::recordLogs();
    tk::VirtualClock clock;
    auto core = bridgeOver("tarnwick-core.so", clock);
    auto started = core->init();
    ASSERT_TRUE(tk::runUntil([&] { return started.isReady(); }));
    EXPECT_TRUE(messagesAt(*logs, LogLevel::warning).empty());
    EXPECT_TRUE(messagesAt(*logs, LogLevel::error).empty());
    auto infos = messagesAt(*logs, LogLevel::info);
    ASSERT_EQ(infos.size(), 1u);
    const std::string prefix = "tarnwick-core loaded [";
    ASSERT_EQ(infos[0].rfind(prefix, 0), 0u) << infos[0];
    const auto path = infos[0].substr(prefix.size(), infos[0].size() - prefix.size() - 1);
    EXPECT_TRUE(std::filesystem::equivalent(path, ::base::testing::built(VEX_CORE_LIBRARY)))
        << path;
  });
}

TEST(CoreLibraryLoading, TheRealCoreSetsUpTakesOptionsAndChecksAProfile) {
  inChild([](const std::filesystem::path& dir) {
    tk::VirtualClock clock;
    auto core = bridgeOver("tarnwick-core.so", clock);
    auto started = core->init();
    ASSERT_TRUE(tk::runUntil([&] { return started.isReady(); }));
    const core::app_info::AppDirectoriesEntity dirs{dir, dir / "tmp", dir / "work"};
    std::filesystem::create_directories(dirs.tempDir);
    std::filesystem::create_directories(dirs.workingDir / "configs");
    auto setup = run(core->setup(dirs, false));
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(std::filesystem::current_path(), dirs.workingDir);

    auto options = run(core->changeOptions(loopbackOptions()));
    EXPECT_TRUE(options) << options.error();

    const auto profile = dirs.tempDir / "p.json";
    std::ofstream(profile) << R"({"outbounds":[{"type":"socks","tag":"local",)"
                              R"("server":"127.0.0.1","server_port":1080}]})";
    const auto config = dirs.workingDir / "configs" / "p.json";
    auto parsed = run(core->validateConfigByPath(config.string(), profile.string(), false));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_NE(readFile(config).find("127.0.0.1"), std::string::npos);
    auto generated = run(core->generateFullConfigByPath(config.string()));
    ASSERT_TRUE(generated) << generated.error();
    EXPECT_TRUE(nlohmann::json::parse(*generated).contains("outbounds"));

    std::ofstream(profile) << "not a profile";
    const std::string before = readFile(config);
    EXPECT_FALSE(run(core->validateConfigByPath(config.string(), profile.string(), false)));
    EXPECT_EQ(readFile(config), before);

    // No engine runs: the watchers read a stopped core.
    tk::Stream<SingboxStatus> status = core->watchStatus();
    std::vector<SingboxStatus> seen;
    auto sub = status.listen([&](const SingboxStatus& s) { seen.push_back(s); });
    ASSERT_TRUE(tk::runUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen[0], SingboxStatus::stopped());
  });
}

}  // namespace
}  // namespace app::singbox
