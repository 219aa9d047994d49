// A typed layer over one SQLite database file.
//
// - Lazy open: nothing touches the file until the first statement; then the path function runs
//   once, the parent directory is created (owner-only), the file opened (created with mode 0600:
//   a database holds what its users keep, credentials included), and the schema brought to
//   `schemaVersion` (stored as PRAGMA user_version): a new file (version 0) runs `onCreate` in
//   one transaction; an older one runs `migrateStep` once per version, recording each reached
//   version at once; then `beforeOpen`. A failure of creation or migration is remembered: every
//   later call fails with the same error. A failure to open the file is not; the next call
//   tries again.
// - Statements take their parameters as bound values (see codecs.h); one statement per call.
// - `transaction` runs a function inside BEGIN IMMEDIATE ... COMMIT (nested calls use
//   savepoints) and rolls back when it throws.
// - `watch` answers a stream that runs a query when listened to and again after every committed
//   write to a table the query reads. Writes that are rolled back emit nothing.
//
// All calls run synchronously on the main loop thread; watched queries re-run from the main loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "toolkit/async/stream.h"
#include "toolkit/sql/codecs.h"
#include "toolkit/sql/value.h"

struct sqlite3;

namespace tk::sql {

class Database {
 public:
  struct Options {
    std::function<std::filesystem::path()> path{};  // runs once, at the first statement
    int schemaVersion = 1;
    std::function<void(Database&)> onCreate{};
    // Upgrades from `from` and answers the version reached (greater than `from`).
    std::function<int(Database&, int from)> migrateStep{};
    std::function<void(Database&)> beforeOpen{};
  };

  explicit Database(Options options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool isOpen() const;

  // Runs one statement; answers the number of rows it changed.
  int execute(std::string_view sql, const std::vector<Value>& params = {});
  // Runs one query and answers its rows.
  std::vector<Row> query(std::string_view sql, const std::vector<Value>& params = {});
  // The first row of a query, or nothing.
  std::optional<Row> queryOne(std::string_view sql, const std::vector<Value>& params = {});
  // Runs several parameterless statements (schema scripts).
  void executeScript(std::string_view sql);

  template <class F>
  auto transaction(F f) -> std::invoke_result_t<F&> {
    begin();
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        f();
        commit();
      } else {
        auto result = f();
        commit();
        return result;
      }
    } catch (...) {
      rollback();
      throw;
    }
  }
  bool inTransaction() const;

  // Rows of `sql`, emitted when listened to and after every committed write to its tables.
  // A failing run emits an error event; the stream goes on.
  Stream<std::vector<Row>> watchRows(std::string sql, std::vector<Value> params = {});
  template <class T>
  Stream<T> watch(std::string sql, std::vector<Value> params,
                  std::function<T(const std::vector<Row>&)> map) {
    return watchRows(std::move(sql), std::move(params)).map(std::move(map));
  }

  // The stored schema version (opens the database).
  int userVersion();
  void setUserVersion(int version);

  // `name` in double quotes with embedded quotes doubled, for identifiers in schema statements.
  static std::string quoteIdentifier(std::string_view name);

  // The raw handle (opens the database), for what this layer does not cover.
  sqlite3* handle();

  struct Impl;

 private:
  void begin();
  void commit();
  void rollback();

  std::shared_ptr<Impl> impl_;
};

}  // namespace tk::sql
