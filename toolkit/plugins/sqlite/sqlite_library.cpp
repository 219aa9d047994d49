#include "toolkit/plugins/sqlite/sqlite_library.h"

#include <glib.h>
#include <sqlite3.h>

#include <memory>

#include "toolkit/uiengine/plugin_registry.h"

namespace tk::plugins {
namespace {

class LinkedSqlite : public SqliteLibrary {
 public:
  LinkedSqlite() : initialized_(sqlite3_initialize() == SQLITE_OK) {}
  std::string version() override { return sqlite3_libversion(); }
  int versionNumber() override { return sqlite3_libversion_number(); }
  bool threadSafe() override { return sqlite3_threadsafe() != 0; }
  bool initialized() override { return initialized_; }

 private:
  bool initialized_;
};

}  // namespace

void registerSqlitePlugin(uiengine::PluginRegistrar& registrar) {
  auto library = std::make_shared<LinkedSqlite>();
  if (!library->initialized()) g_warning("SQLite %s failed to initialise", sqlite3_libversion());
  if (!library->threadSafe()) {
    g_warning("SQLite %s was built without thread safety", sqlite3_libversion());
  }
  registrar.publish<SqliteLibrary>(std::move(library));
}

}  // namespace tk::plugins
