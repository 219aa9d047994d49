#include "app/core/app_info/data_directory_care.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/core/app_info/app_info.h"
#include "app/core/testing/test_support.h"

namespace app::core::app_info {
namespace {

namespace fs = std::filesystem;

TEST(DataDirectoryCare, TemporaryNamesOfInterruptedWritesAndNothingElse) {
  const struct {
    const char* name;
    bool stale;
  } cases[] = {
      {"shared_preferences.json.tmp-x9Y8z7", true},
      {"db.sqlite.tmp-000000", true},
      {".clash.db.tmpQ1w2E3", true},
      {"0b7c2f1e-4a3d-4e5f-9a8b-1c2d3e4f5a6b.tmp.json", true},
      // What the app keeps, and names that only look alike.
      {"shared_preferences.json", false},
      {"shared_preferences.json.damaged-20261216T100000Z", false},
      {"db.sqlite", false},
      {"box.log", false},
      {"0b7c2f1e-4a3d-4e5f-9a8b-1c2d3e4f5a6b.json", false},
      {"notes.tmp.json", false},
      {"profile.json.tmp-abc", false},
      {"profile.json.tmp-abc_de", false},
      {"clash.db.tmpQ1w2E3", false},
      {".tmp-x9Y8z7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isStaleTemporaryName(c.name), c.stale) << c.name;
}

// A tree as an older build left it: readable by everyone, with the leftovers of killed writes.
// The start makes it owner-only, removes the leftovers and keeps everything else as it was.
TEST(DataDirectoryCare, TheStartMakesTheTreeOwnerOnlyAndRemovesLeftovers) {
  testing::TempDataHome home;
  const fs::path base = home.appDir();
  fs::create_directories(base / "configs");
  fs::create_directories(base / "data");
  for (const auto& d : {base, base / "configs", base / "data"}) {
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                           fs::perms::others_exec);
  }
  const fs::path kept[] = {base / "db.sqlite", base / "configs" / "a.json",
                           base / "data" / "cache.db"};
  const fs::path stale[] = {base / "shared_preferences.json.tmp-x9Y8z7",
                            base / "data" / ".cache.db.tmpQ1w2E3"};
  for (const auto& f : kept) std::ofstream(f) << "kept";
  for (const auto& f : stale) std::ofstream(f) << "partial";
  for (const auto& f : kept) {
    fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  }
  // A link is neither followed nor changed: its target outside the tree stays as it was.
  const fs::path outside = home.path() / "outside.txt";
  std::ofstream(outside) << "x";
  fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_symlink(outside, base / "link");

  auto dirs = AppDirectories::build();
  ASSERT_TRUE(dirs) << dirs.error();
  for (const auto& d : {base, base / "configs", base / "data", base / "tmp"}) {
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
  }
  for (const auto& f : kept) {
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << f;
    EXPECT_EQ(testing::readFile(f), "kept");
  }
  for (const auto& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_NE(fs::status(outside).permissions() & fs::perms::others_read, fs::perms::none);
}

}  // namespace
}  // namespace app::core::app_info
