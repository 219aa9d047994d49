// Helpers shared by the configuration tests: reading test data and checking builder outputs with
// the engine's codec and check.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/testing/test_paths.h"
#include "tarnwick-core/config/current_config.h"
#include "tarnwick-core/config/engine_codec.h"
#include "tarnwick-core/config/engine_config.h"

namespace tarnwick::config::testing {

inline std::string testdataPath(const std::string& name) {
  return ::base::testing::sourceDir() + "/tarnwick-core/config/testdata/" + name;
}

inline std::string readTestdata(const std::string& name) {
  std::ifstream in(testdataPath(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares `text` with the golden file; VEX_UPDATE_GOLDEN=1 rewrites the file instead.
inline void expectGolden(const std::string& name, const std::string& text) {
  if (const char* update = std::getenv("VEX_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(testdataPath(name), std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(text, readTestdata(name)) << "golden " << name << " differs";
}

// Every configuration a builder gives must decode and pass the engine's check.
inline ::testing::AssertionResult passesEngineCheck(const EngineConfig& configuration) {
  auto checked = CheckEngineConfig(configuration);
  if (!checked) {
    return ::testing::AssertionFailure() << checked.error().message << "\n"
                                         << configuration.dump(2);
  }
  if (!ToJson(configuration)) return ::testing::AssertionFailure() << "ToJson failed";
  return ::testing::AssertionSuccess();
}

inline std::vector<std::string> tagsOf(const EngineConfig& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.value("tag", std::string()));
  return out;
}

}  // namespace tarnwick::config::testing
