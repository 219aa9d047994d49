// The SQLite library the process uses: registering the plug-in initialises it once, before any
// database is opened, and refuses to go on silently with a build that is not thread-safe (the
// app's database work runs on worker threads). Published by the SQLite plug-in.
#pragma once

#include <string>

namespace tk::uiengine {
class PluginRegistrar;
}

namespace tk::plugins {

inline constexpr char kSqlitePluginName[] = "sqlite";

class SqliteLibrary {
 public:
  virtual ~SqliteLibrary() = default;
  virtual std::string version() = 0;  // e.g. "3.40.1"
  virtual int versionNumber() = 0;    // e.g. 3040001
  // Whether the library may be used from several threads (serialized or multi-thread mode).
  virtual bool threadSafe() = 0;
  // Whether initialisation succeeded; when not, opening a database will fail.
  virtual bool initialized() = 0;
};

// Initialises SQLite and publishes its SqliteLibrary; a failed initialisation or a library built
// without thread safety is logged as a warning.
void registerSqlitePlugin(uiengine::PluginRegistrar& registrar);

}  // namespace tk::plugins
