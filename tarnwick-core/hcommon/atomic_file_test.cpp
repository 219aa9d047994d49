// Replacing a file whole: a regular file gets the mode asked for and its missing parents owner-only
// directories, a device or pipe is written in place or refused, and every failure names its step.
#include "tarnwick-core/hcommon/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"

namespace tarnwick::hcommon {
namespace {

mode_t permissionsOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ReplaceFile, WritesTheModeAskedForAndMakesMissingParentsOwnerOnly) {
  base::testing::TempDir dir("vex-atomic");
  for (mode_t mode : {mode_t{0600}, mode_t{0644}}) {
    auto target = dir.path() / ("new-" + std::to_string(mode)) / "deeper" / "file.txt";
    ASSERT_TRUE(WriteFileAtomic(target.string(), "first", mode));
    ASSERT_TRUE(WriteFileAtomic(target.string(), "second", mode));
    std::stringstream text;
    text << std::ifstream(target).rdbuf();
    EXPECT_EQ(text.str(), "second");
    EXPECT_EQ(permissionsOf(target), mode);
    EXPECT_EQ(permissionsOf(target.parent_path()), 0700u);
    // Only the file itself is left: no temporary beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST(ReplaceFile, SpecialFilesAreWrittenInPlaceOrRefusedWithTheirStep) {
  base::testing::TempDir dir("vex-atomic");
  auto fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool ok;
    FileStep step;
    int err;
    std::string message;
  };
  const Case cases[] = {
      {"/dev/null", true, {}, 0, ""},
      {"/dev/full", false, FileStep::kWrite, ENOSPC, "write /dev/full: No space left on device"},
      // Nobody reads the pipe: refused at once instead of waiting.
      {fifo, false, FileStep::kOpen, ENXIO, "open " + fifo + ": No such device or address"},
      {"", false, FileStep::kOpen, ENOENT, "open: no file name given"},
  };
  for (const auto& c : cases) {
    auto done = ReplaceFile(c.path, "text", 0600);
    ASSERT_EQ(done.has_value(), c.ok) << c.path;
    auto status = WriteFileAtomic(c.path, "text", 0600);
    ASSERT_EQ(status.has_value(), c.ok) << c.path;
    if (c.ok) continue;
    EXPECT_EQ(done.error().step, c.step) << c.path;
    EXPECT_EQ(done.error().err, c.err) << c.path;
    EXPECT_EQ(status.error().message, c.message);
  }
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace tarnwick::hcommon
