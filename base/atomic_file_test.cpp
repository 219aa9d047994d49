#include "base/atomic_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/file_size_limit.h"
#include "base/testing/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

std::string textOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(AtomicFile, ReplacesTheWholeFileWithTheModeAskedFor) {
  testing::TempDir dir("base-atomic");
  struct Case {
    mode_t mode;
    std::optional<mode_t> parentMode;
  };
  int n = 0;
  for (const Case& c : {Case{0600, std::nullopt}, Case{0644, std::nullopt}, Case{0600, 0700}}) {
    const fs::path folder = dir / std::to_string(++n);
    if (!c.parentMode) fs::create_directory(folder);
    const fs::path target = c.parentMode ? folder / "deeper" / "f" : folder / "f";
    AtomicWriteOptions options{.mode = c.mode, .parentMode = c.parentMode};
    ASSERT_TRUE(writeFileAtomically(target, "a longer first version", options));
    ASSERT_TRUE(writeFileAtomically(target, "second", options));
    EXPECT_EQ(textOf(target), "second");
    EXPECT_EQ(modeOf(target), c.mode);
    if (c.parentMode) {
      EXPECT_EQ(modeOf(folder), *c.parentMode);
    }
    EXPECT_EQ(entriesOf(target.parent_path()), std::vector<std::string>{"f"});
  }
}

TEST(AtomicFile, AFailureKeepsTheOldFileAndNamesThePathAndCause) {
  testing::TempDir dir("base-atomic");
  const fs::path target = dir / "secret.json";
  ASSERT_TRUE(writeFileAtomically(target, "old"));
  fs::create_directory(dir / "taken");
  fs::create_directory(dir / "taken" / "busy");
  struct Case {
    const char* what;
    std::function<std::expected<void, FileError>()> write;
    FileStep step;
    int err;
    std::string message;
  };
  const Case cases[] = {
      {"the disk is full",
       [&] {
         testing::FileSizeLimit full(4);
         return writeFileAtomically(target, "a new text longer than the limit");
       },
       FileStep::kWrite, EFBIG, "write " + target.string()},
      {"the folder is missing",
       [&] { return writeFileAtomically(dir / "none" / "secret.json", "new"); }, FileStep::kOpen,
       ENOENT, "open " + (dir / "none" / "secret.json").string()},
      {"a directory is in the way", [&] { return writeFileAtomically(dir / "taken", "new"); },
       FileStep::kRename, EISDIR, "rename " + (dir / "taken").string()},
  };
  for (const auto& c : cases) {
    auto done = c.write();
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().step, c.step) << c.what;
    EXPECT_EQ(done.error().err, c.err) << c.what;
    EXPECT_EQ(done.error().message(), c.message + ": " + std::strerror(c.err)) << c.what;
    EXPECT_EQ(textOf(target), "old") << c.what;
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"secret.json", "taken"})) << c.what;
  }
  try {
    throwOnFileError(writeFileAtomically(dir / "none" / "x", "new"));
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(std::string(e.what()),
              "open " + (dir / "none" / "x").string() + ": " + std::strerror(ENOENT));
  }
}

TEST(AtomicFile, AnInterruptedWriteLeavesATemporaryThatIsRemovedLater) {
  testing::TempDir dir("base-atomic");
  const fs::path target = dir / "prefs.json";
  ASSERT_TRUE(writeFileAtomically(target, "old"));
  fs::path left;
  AtomicWriteOptions crash{.beforeRename = [&](const fs::path& temp) {
    left = temp;
    fs::copy_file(temp, dir / "kept");  // what a kill at this point leaves
    throw std::runtime_error("killed");
  }};
  EXPECT_THROW((void)writeFileAtomically(target, "new", crash), std::runtime_error);
  EXPECT_EQ(textOf(target), "old");
  EXPECT_FALSE(fs::exists(left));
  fs::rename(dir / "kept", left);
  std::ofstream(dir / "prefs.json.tmpABCDEF") << "not one of ours";
  std::ofstream(dir / ".other.json.tmpABCDEF") << "another file's";
  removeStaleTemporaries(target);
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{".other.json.tmpABCDEF", "prefs.json",
                                                             "prefs.json.tmpABCDEF"}));
  EXPECT_EQ(textOf(target), "old");
}

}  // namespace
}  // namespace base
