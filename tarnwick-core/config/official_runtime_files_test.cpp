#include "tarnwick-core/config/official_runtime_files.h"

#include <gtest/gtest.h>

#include <utility>

#include "tarnwick-core/config/test_support.h"

namespace tarnwick::config {
namespace {

using Json = EngineConfig;

TEST(ApplyOfficialLogOutput, AProfileWithoutOutputLogsToTheTailedFile) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", R"({"output":"box.log"})"},
      {R"({"log":{"level":"info","timestamp":true}})",
       R"({"level":"info","output":"box.log","timestamp":true})"},
      {R"({"log":{"output":""}})", R"({"output":"box.log"})"},
      {R"({"log":{"output":"own.log"}})", R"({"output":"own.log"})"},
      {R"({"log":{"disabled":true}})", R"({"disabled":true})"},
      {R"({"log":{"disabled":false}})", R"({"output":"box.log"})"},
  };
  for (const auto& [profile, want] : cases) {
    auto config = testing::typed(Json::parse(profile));
    ApplyOfficialLogOutput(&config);
    EXPECT_EQ(testing::document(config)["log"], Json::parse(want)) << profile;
  }
}

TEST(ApplyOfficialSelectionCache, EveryRunKeepsItsSelectionsUnlessTheProfileSaysHow) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", R"({"cache_file":{"enabled":true,"path":"data/clash.db"}})"},
      {R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"}}})",
       R"({"cache_file":{"enabled":true,"path":"data/clash.db"},
           "clash_api":{"external_controller":"127.0.0.1:9090"}})"},
      {R"({"experimental":{"cache_file":{"enabled":true,"path":"own.db"}}})",
       R"({"cache_file":{"enabled":true,"path":"own.db"}})"},
      {R"({"experimental":{"cache_file":{"enabled":false}}})", R"({"cache_file":{}})"},
  };
  for (const auto& [profile, want] : cases) {
    auto config = testing::typed(Json::parse(profile));
    ApplyOfficialSelectionCache(&config);
    EXPECT_EQ(testing::document(config)["experimental"], Json::parse(want)) << profile;
  }
}

}  // namespace
}  // namespace tarnwick::config
