// Helpers shared by the configuration tests: reading test data and checking builder outputs with
// the engine's codec and check.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/testing/test_paths.h"
#include "engine/option/codec.h"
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

// A test's configuration document as the engine's typed model, which the builders change; a
// document the codec refuses fails the test and gives an empty configuration.
inline engine::option::Options typed(const EngineConfig& document) {
  auto options = engine::option::decodeOptionsJson(document);
  if (!options) {
    ADD_FAILURE() << "not a configuration: " << options.error().message << "\n" << document.dump(2);
    return {};
  }
  return std::move(*options);
}

// A typed configuration as the document the engine's codec writes for it.
inline EngineConfig document(const engine::option::Options& configuration) {
  return engine::option::encodeOptions(configuration);
}

// Every configuration a builder gives must pass the engine's check and encode.
inline ::testing::AssertionResult passesEngineCheck(const engine::option::Options& configuration) {
  if (auto checked = CheckEngineOptions(configuration); !checked) {
    return ::testing::AssertionFailure() << checked.error().message << "\n"
                                         << document(configuration).dump(2);
  }
  if (!ToJson(configuration)) return ::testing::AssertionFailure() << "ToJson failed";
  return ::testing::AssertionSuccess();
}

// The same for a document: it must decode first.
inline ::testing::AssertionResult passesEngineCheck(const EngineConfig& configuration) {
  auto options = engine::option::decodeOptionsJson(configuration);
  if (!options) {
    return ::testing::AssertionFailure() << options.error().message << "\n"
                                         << configuration.dump(2);
  }
  return passesEngineCheck(*options);
}

inline std::vector<std::string> tagsOf(const EngineConfig& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.value("tag", std::string()));
  return out;
}

}  // namespace tarnwick::config::testing
