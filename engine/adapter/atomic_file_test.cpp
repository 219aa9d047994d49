#include "engine/adapter/atomic_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/file_size_limit.h"
#include "base/testing/temp_dir.h"

namespace engine::adapter {
namespace {

namespace fs = std::filesystem;

std::string replacedText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceFile, WritesTheWholeFileWithItsModeAndLeavesNothingElse) {
  base::testing::TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "kept.srs";
  replaceFile(target, "a longer first version", 0600);
  replaceFile(target, "second", 0600);
  EXPECT_EQ(replacedText(target), "second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entriesOf(target.parent_path()), std::vector<std::string>{"kept.srs"});
}

TEST(ReplaceFile, AFailedReplacementKeepsTheOldFileAndNamesIt) {
  base::testing::TempDir dir;
  const fs::path target = dir.path() / "cache.db";
  replaceFile(target, "old");
  struct Case {
    const char* what;
    std::function<void()> replace;
  } cases[] = {
      {"the disk is full",
       [&] {
         base::testing::FileSizeLimit full(4);
         replaceFile(target, "a new text longer than the limit");
       }},
      {"the target is a directory", [&] { replaceFile(dir.path(), "new"); }},
  };
  for (const auto& c : cases) {
    try {
      c.replace();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(dir.path().string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(replacedText(target), "old") << c.what;
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"cache.db"}) << c.what;
  }
}

}  // namespace
}  // namespace engine::adapter
