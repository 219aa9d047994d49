#include "tarnwick-core/config/official_runtime_files.h"

#include <gtest/gtest.h>

namespace tarnwick::config {
namespace {

using Json = EngineConfig;

TEST(ApplyOfficialLogOutput, AProfileWithoutOutputLogsToTheCoresFile) {
  struct Case {
    const char* profile;
    const char* logFile;
    const char* wantLog;  // the "log" section afterwards; null: none
  } cases[] = {
      {R"({})", "data/box.log", R"({"output":"data/box.log"})"},
      {R"({"log":{"level":"info","timestamp":true}})", "data/box.log",
       R"({"level":"info","timestamp":true,"output":"data/box.log"})"},
      {R"({"log":{"output":""}})", "data/box.log", R"({"output":"data/box.log"})"},
      {R"({"log":{"output":"box.log"}})", "data/box.log", R"({"output":"box.log"})"},
      {R"({"log":{"disabled":true}})", "data/box.log", R"({"disabled":true})"},
      {R"({"log":{"disabled":false}})", "data/box.log",
       R"({"disabled":false,"output":"data/box.log"})"},
      {R"({})", "", nullptr},
  };
  for (const auto& c : cases) {
    Json config = Json::parse(c.profile);
    CoreOptions options = DefaultCoreOptions();
    options.LogFile = c.logFile;
    ApplyOfficialLogOutput(&config, &options);
    if (c.wantLog == nullptr) {
      EXPECT_FALSE(config.contains("log")) << c.profile;
    } else {
      EXPECT_EQ(config["log"], Json::parse(c.wantLog)) << c.profile;
    }
  }
  Json untouched = Json::parse(R"({"log":{"level":"warn"}})");
  ApplyOfficialLogOutput(&untouched, nullptr);
  EXPECT_EQ(untouched, Json::parse(R"({"log":{"level":"warn"}})"));
}

TEST(ApplyOfficialSelectionCache, EveryRunKeepsItsSelectionsUnlessTheProfileSaysHow) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", R"({"cache_file":{"enabled":true,"path":"data/clash.db"}})"},
      {R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"}}})",
       R"({"clash_api":{"external_controller":"127.0.0.1:9090"},
           "cache_file":{"enabled":true,"path":"data/clash.db"}})"},
      {R"({"experimental":{"cache_file":{"enabled":true,"path":"own.db"}}})",
       R"({"cache_file":{"enabled":true,"path":"own.db"}})"},
      {R"({"experimental":{"cache_file":{"enabled":false}}})",
       R"({"cache_file":{"enabled":false}})"},
  };
  for (const auto& [profile, want] : cases) {
    Json config = Json::parse(profile);
    ApplyOfficialSelectionCache(&config);
    EXPECT_EQ(config["experimental"], Json::parse(want)) << profile;
  }
}

}  // namespace
}  // namespace tarnwick::config
