/*
 * Runs the cache against real files in temporary directories. Most cases store through one
 * CacheFile and load a second one from the same path, which shows that a value reached the disk
 * and not just the first object's maps. The write-failure case sets the two against each other,
 * and the last case needs only one object.
 */
#include "engine/cache/cache_file.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/file_size_limit.h"
#include "base/testing/peers.h"

namespace engine::cache {
namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CacheFile, SelectionsAndExpandFlagsSurviveAReload) {
  base::testing::TempDir dir;
  std::string path = dir.file("data/clash.db");
  {
    CacheFile c(path);
    EXPECT_EQ(c.load(), "");
    EXPECT_FALSE(c.loadSelected("select"));
    c.storeSelected("select", "Node A §hide§");
    c.storeExpand("select", true);
    c.storeExpand("auto", false);
  }
  CacheFile again(path);
  EXPECT_EQ(again.load(), "");
  EXPECT_EQ(again.loadSelected("select"), "Node A §hide§");
  EXPECT_EQ(again.loadExpand("select"), true);
  // Passes only for a stored false; a missing entry would give nullopt, which does not equal
  // false.
  EXPECT_EQ(again.loadExpand("auto"), false);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("data")), {}), 1)
      << "the temporary file is renamed away";
}

TEST(CacheFile, MalformedFileIsReportedAndLeftUntilTheNextChange) {
  base::testing::TempDir dir;
  dir.write("cache.db", "{not json");
  CacheFile c(dir.file("cache.db"));
  // The text is neither empty nor deeply nested, so it gets as far as the parser, whose exception
  // yields this message.
  EXPECT_NE(c.load().find("malformed"), std::string::npos);
  EXPECT_EQ(slurp(dir.file("cache.db")), "{not json");
  c.storeSelected("g", "m");
  CacheFile again(dir.file("cache.db"));
  EXPECT_EQ(again.load(), "");
  EXPECT_EQ(again.loadSelected("g"), "m");
}

TEST(CacheFile, WriteFailureKeepsTheOldFileAndTheMemoryValue) {
  base::testing::TempDir dir;
  std::string path = dir.file("cache.db");
  CacheFile c(path);
  // Must succeed before the limit applies, so that there is an old file to keep.
  c.storeSelected("g", "first");
  {
    base::testing::FileSizeLimit diskFull(8);
    EXPECT_THROW(c.storeSelected("g", "second"), std::runtime_error);
  }
  // The same object answers from its map, while the new one below sees only the file.
  EXPECT_EQ(c.loadSelected("g"), "second");
  CacheFile disk(path);
  disk.load();
  EXPECT_EQ(disk.loadSelected("g"), "first");
}

TEST(CacheFile, StoreSelectedOffKeepsNoSelections) {
  base::testing::TempDir dir;
  CacheFile c(dir.file("cache.db"), false);
  c.storeSelected("g", "m");
  EXPECT_FALSE(c.loadSelected("g"));
}

}  // namespace
}  // namespace engine::cache
