#include "tarnwick-core/config/json_comments.h"

#include <gtest/gtest.h>

namespace tarnwick::config {
namespace {

TEST(DecodeFirstJsonValue, ReadsTheFirstValueOnly) {
  EXPECT_EQ(*DecodeFirstJsonValue("[1] [2]"), EngineConfig::parse("[1]"));
  EXPECT_EQ(*DecodeFirstJsonValue("# c\n{\"a\": 2} // d"), EngineConfig::parse("{\"a\":2}"));
  EXPECT_FALSE(DecodeFirstJsonValue("proxies:\n  - a"));
  EXPECT_FALSE(DecodeFirstJsonValue("   "));
}

}  // namespace
}  // namespace tarnwick::config
