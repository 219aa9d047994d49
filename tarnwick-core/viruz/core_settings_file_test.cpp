// The command line's core-settings file: read over an empty record, WARP WireGuard texts decoded,
// and every read or decode problem an error.
#include "tarnwick-core/viruz/core_settings_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace tarnwick::viruz {
namespace {

class CoreSettingsFile : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    std::string path = dir_ + "/settings.json";
    std::ofstream(path) << text;
    return path;
  }
  base::testing::TempDir temp_{"vex-core-settings"};
  std::string dir_ = temp_.path();
};

TEST_F(CoreSettingsFile, KeysLeftOutAreEmptyNotDefaults) {
  auto options = ReadCoreOptionsAt(write(R"({"mixed-port": 2080, "log-level": "info"})"));
  ASSERT_TRUE(options) << options.error().message;
  EXPECT_EQ(options->MixedPort, 2080);
  EXPECT_EQ(options->LogLevel, "info");
  // Not the defaults: the legacy path, no API port, no DNS servers.
  EXPECT_FALSE(options->ExecuteConfigAsIs);
  EXPECT_EQ(options->ClashApiPort, 0);
  EXPECT_EQ(options->RemoteDnsAddress, "");
  EXPECT_EQ(options->TLSTricks.FragmentSize, "");
}

TEST_F(CoreSettingsFile, WarpWireguardTextsAreDecodedIntoTheirRecords) {
  auto options = ReadCoreOptionsAt(write(R"({
    "warp": {"enable": true, "wireguard-config": "{\"private-key\":\"k1\",\"client-id\":\"c1\"}"},
    "warp2": {"wireguard-config": "{\"peer-public-key\":\"p2\"}"}
  })"));
  ASSERT_TRUE(options) << options.error().message;
  EXPECT_TRUE(options->Warp.EnableWarp);
  EXPECT_EQ(options->Warp.WireguardConfig.PrivateKey, "k1");
  EXPECT_EQ(options->Warp.WireguardConfig.ClientID, "c1");
  EXPECT_EQ(options->Warp2.WireguardConfig.PeerPublicKey, "p2");
}

TEST_F(CoreSettingsFile, ReadAndDecodeProblemsAreErrors) {
  struct Case {
    const char* text;  // nullptr: no file at all
    const char* errorHas;
  };
  const Case cases[] = {
      {nullptr, "settings.json"},
      {"{broken", "not valid JSON"},
      {"[1, 2]", "expected an object"},
      {R"({"mixed-port": "many"})", "mixed-port"},
      {R"({"warp": {"wireguard-config": "not json"}})", "warp.wireguard-config"},
  };
  for (const auto& c : cases) {
    std::string path = c.text ? write(c.text) : dir_ + "/settings.json";
    if (!c.text) std::filesystem::remove(path);
    auto options = ReadCoreOptionsAt(path);
    ASSERT_FALSE(options) << (c.text ? c.text : "(missing)");
    EXPECT_NE(options.error().message.find(c.errorHas), std::string::npos)
        << options.error().message;
  }
}

}  // namespace
}  // namespace tarnwick::viruz
