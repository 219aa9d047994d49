// A small corpus of real-world profiles (tarnwick-core/config/testdata/corpus, sources in its
// SOURCE file) through the real core in a private network namespace, with the default options
// on the path the app takes for each kind: engine JSON as it is, a YAML subscription through the
// conversion. Each valid one starts; each broken one fails with its message.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/testing/peers.h"
#include "tarnwick-core/testing/core_library.h"

namespace tarnwick {
namespace {

using engine::testing::freePort;

const std::string kCorpus = std::string(VEX_SOURCE_DIR) + "/tarnwick-core/config/testdata/corpus/";

struct CorpusCase {
  const char* file;
  bool asIs;            // "execute-config-as-is"
  const char* refused;  // part of the start error; "" when it starts
};

const CorpusCase kCorpusCases[] = {
    {"readme-profile.json", true, ""},
    {"vless-template.json", true, ""},
    {"clash-proxies.yaml", false, ""},
    {"readme-profile.bad.json", true, "at line 8"},
    {"clash-template.bad.yaml", false, "unable to determine config format: JSON: "},
};

void corpusScenario() {
  ASSERT_TRUE(testing::enterPrivateNetwork());
  engine::testing::TempDir dir;
  testing::CoreLibrary core;
  ASSERT_TRUE(core.loaded()) << dlerror();
  ASSERT_EQ(core.setup(dir.path().string(), dir.file("work"), dir.file("tmp")), "");
  const uint16_t mixed = freePort(), dns = freePort(), api = freePort();
  for (const auto& c : kCorpusCases) {
    SCOPED_TRACE(c.file);
    const nlohmann::json options = {{"execute-config-as-is", c.asIs},
                                    {"mixed-port", mixed},
                                    {"local-dns-port", dns},
                                    {"clash-api-port", api},
                                    {"log-file", dir.file("box.log")}};
    ASSERT_EQ(core.changeCoreSettings(options.dump()), "");
    const std::string result = core.start(kCorpus + c.file);
    if (std::string(c.refused).empty()) {
      EXPECT_EQ(result, "");
      EXPECT_TRUE(engine::testing::canConnect(mixed));
      EXPECT_EQ(core.stop(), "");
    } else {
      EXPECT_NE(result.find(c.refused), std::string::npos) << result;
    }
  }
}

TEST(CoreProfileCorpus, ValidProfilesStartAndBrokenOnesSayWhy) {
  if (auto why = testing::privateNetworkUnavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::runInChild(corpusScenario);
}

}  // namespace
}  // namespace tarnwick
