#include "toolkit/plugins/sqlite/sqlite_library.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "toolkit/uiengine/plugin_registry.h"

namespace tk::plugins {
namespace {

TEST(SqliteLibrary, PublishesTheLinkedLibraryInitialised) {
  uiengine::PluginRegistry registry;
  registerSqlitePlugin(*registry.registrarForPlugin(kSqlitePluginName));
  auto library = registry.find<SqliteLibrary>();
  ASSERT_NE(library, nullptr);
  EXPECT_TRUE(library->initialized());
  EXPECT_EQ(library->version(), sqlite3_libversion());
  EXPECT_EQ(library->versionNumber(), SQLITE_VERSION_NUMBER);
  EXPECT_TRUE(library->threadSafe());
}

}  // namespace
}  // namespace tk::plugins
