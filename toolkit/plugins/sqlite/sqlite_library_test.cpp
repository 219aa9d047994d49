#include "toolkit/plugins/sqlite/sqlite_library.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "toolkit/uiengine/plugin_registry.h"

namespace tk::plugins {
namespace {

// Registering the plug-in leaves SQLite ready for the app's database work, which runs on worker
// threads, and the published library describes one release in both of its forms.
TEST(SqliteLibrary, RegisteringLeavesTheLibraryReadyForDatabasesOnWorkers) {
  uiengine::PluginRegistry registry;
  registerSqlitePlugin(*registry.registrarForPlugin(kSqlitePluginName));
  auto library = registry.find<SqliteLibrary>();
  ASSERT_NE(library, nullptr);
  EXPECT_TRUE(library->initialized());
  EXPECT_TRUE(library->threadSafe());

  // "3.40.1" is release 3040001.
  int major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(library->version().c_str(), "%d.%d.%d", &major, &minor, &patch), 3)
      << library->version();
  EXPECT_EQ(library->versionNumber(), major * 1000000 + minor * 1000 + patch);

  // A database opened on one worker is used on another.
  sqlite3* db = nullptr;
  int opened = SQLITE_ERROR;
  std::thread([&] { opened = sqlite3_open(":memory:", &db); }).join();
  ASSERT_EQ(opened, SQLITE_OK);
  int answer = 0;
  std::thread([&] {
    sqlite3_exec(
        db, "CREATE TABLE t(v); INSERT INTO t VALUES (41); SELECT v + 1 FROM t;",
        [](void* out, int, char** values, char**) {
          *static_cast<int*>(out) = std::atoi(values[0]);
          return 0;
        },
        &answer, nullptr);
  }).join();
  EXPECT_EQ(answer, 42);
  sqlite3_close(db);
}

}  // namespace
}  // namespace tk::plugins
