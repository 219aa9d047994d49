// The options document built from the settings is what the real core accepts: loads the built
// core library, sets it up in a fresh temporary working directory and hands it the document. It
// runs in a child process (a fresh start of the test program) because setup changes the process's
// current directory and the core's state is process-wide. No engine is ever started here.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/core/preferences/shared_preferences.h"
#include "app/core/testing/child_process.h"
#include "app/core/testing/test_support.h"
#include "app/features/config_option/data/config_option_repository.h"
#include "base/testing/test_paths.h"
#include "toolkit/async/virtual_clock.h"

namespace app::features::config_option {
namespace {

using SetupFn = char* (*)(const char*, const char*, const char*, int32_t, const char*, const char*,
                          int64_t, uint8_t);
using TextFn = char* (*)(const char*);
using FreeFn = void (*)(char*);

// The result text of a core call, released once through the core.
std::string take(char* result, FreeFn freeString) {
  if (result == nullptr) return "<null>";
  std::string text = result;
  freeString(result);
  return text;
}

// Exit status 0 when the core took the document; the failing step otherwise (its text on stderr).
int handToCore(const std::string& document, const std::filesystem::path& dir) {
  void* core = dlopen(::base::testing::built(VEX_CORE_LIBRARY), RTLD_NOW | RTLD_LOCAL);
  if (core == nullptr) return 10;
  auto setup = reinterpret_cast<SetupFn>(dlsym(core, "setup"));
  auto changeCoreSettings = reinterpret_cast<TextFn>(dlsym(core, "changeCoreSettings"));
  auto freeString = reinterpret_cast<FreeFn>(dlsym(core, "freeString"));
  if (!setup || !changeCoreSettings || !freeString) return 11;
  const std::string work = (dir / "work").string(), temp = (dir / "temp").string();
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(temp);
  std::string error =
      take(setup(dir.c_str(), work.c_str(), temp.c_str(), 0, "127.0.0.1:1", "", 0, 0), freeString);
  if (!error.empty()) {
    fprintf(stderr, "setup: %s\n", error.c_str());
    return 12;
  }
  error = take(changeCoreSettings(document.c_str()), freeString);
  if (!error.empty()) {
    fprintf(stderr, "changeCoreSettings: %s\n", error.c_str());
    return 13;
  }
  return 0;
}

TEST(CoreOptionsContract, CoreAcceptsTheDocumentOfDefaultAndChangedSettings) {
  core::testing::TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  auto store = core::preferences::loadSharedPreferences(home.path(), secrets);
  tk::VirtualClock clock;
  tk::state::Container c(
      {core::preferences::sharedPreferencesProvider.overrideWithValue(store.get())}, clock);
  const std::string defaults = c.read(ConfigOptions::singboxConfigOptions).toJson().dump();
  c.notifier(ConfigOptions::serviceMode).update(singbox::ServiceMode::tun);
  c.notifier(ConfigOptions::ipv6Mode).update(singbox::IPv6Mode::prefer);
  c.notifier(ConfigOptions::remoteDnsDomainStrategy).update(singbox::DomainStrategy::ipv4Only);
  c.notifier(ConfigOptions::enableMux).update(true);
  c.notifier(ConfigOptions::muxProtocol).update(singbox::MuxProtocol::yamux);
  c.notifier(ConfigOptions::tlsPaddingSize).update({100, 200});
  c.notifier(ConfigOptions::logLevel).update(core::model::LogLevel::debug);
  const std::string changed = c.read(ConfigOptions::singboxConfigOptions).toJson().dump();

  for (const std::string& document : {defaults, changed}) {
    ::app::core::testing::inChild([&](const std::filesystem::path& dir) {
      EXPECT_EQ(handToCore(document, dir / "core"), 0) << document;
    });
  }
}

}  // namespace
}  // namespace app::features::config_option
