#include "app/startup/core_bridge_step.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "app/core/testing/test_support.h"
#include "app/singbox/ffi_singbox_service.h"
#include "app/singbox/singbox_service_provider.h"
#include "base/testing/test_paths.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace app::startup {
namespace {

// Every file below `dir` with its content.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    files[e.path().string()] = e.is_regular_file() ? core::testing::readFile(e.path()) : "<dir>";
  }
  return files;
}

struct Step {
  tk::VirtualClock clock;
  tk::state::Container container;

  explicit Step(const std::string& library)
      : container({singbox::singboxServiceProvider.overrideWith([library, this](tk::state::Ref&) {
                    singbox::SingboxServiceOptions o;
                    o.libraryName = library;
                    o.clock = &clock;
                    return singbox::SingboxService::create(std::move(o));
                  })},
                  clock) {}

  void run() {
    auto f = initCoreBridge(container);
    ASSERT_TRUE(tk::runUntil([&] { return f.isReady(); }));
    EXPECT_FALSE(f.hasError());
  }
};

TEST(CoreBridgeStep, LoadsTheCoreLibraryAndSaysSo) {
  auto logs = core::testing::recordLogs();
  Step step(::base::testing::built(VEX_FAKE_CORE_LIBRARY));
  step.run();
  std::vector<std::string> texts = logs->texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back().rfind("[I] FFISingboxService: tarnwick-core loaded [", 0), 0u)
      << texts.back();
}

TEST(CoreBridgeStep, AMissingLibraryGivesTheReadinessTextAndTouchesNoFile) {
  core::testing::TempDataHome home;
  std::filesystem::create_directories(home.appDir() / "configs");
  std::ofstream(home.appDir() / "shared_preferences.json") << R"({"flutter.region":"cn"})";
  std::ofstream(home.appDir() / "configs" / "a.json") << "{}";
  std::ofstream(home.appDir() / "box.log") << "old line\n";
  const auto before = snapshot(home.path());
  auto logs = core::testing::recordLogs();

  Step step("vexlane-absent-core.so");
  step.run();

  std::vector<std::string> errors;
  for (const auto& r : logs->records) {
    if (r.level == core::logger::LogLevel::error) errors.push_back(r.message);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(singbox::FFISingboxService::kMismatchPrefix, 0), 0u) << errors[0];
  EXPECT_EQ(snapshot(home.path()), before);
}

}  // namespace
}  // namespace app::startup
