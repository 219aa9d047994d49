#include "toolkit/sql/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>

#include "toolkit/async/main_loop.h"

namespace tk::sql {
namespace {

using TableSet = std::set<std::string>;

// Creates `dir` and its missing parents; the directories made here are owner-only.
void createPrivateDirectories(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec) || dir.empty()) return;
  if (dir.has_parent_path() && dir.parent_path() != dir)
    createPrivateDirectories(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw SqlError("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
}

// Tables a statement reads and writes, learnt from SQLite's authorizer while it is prepared.
struct Access {
  TableSet reads;
  TableSet writes;
};

int authorize(void* p, int action, const char* a1, const char* a2, const char*, const char*) {
  auto* access = static_cast<Access*>(p);
  auto add = [](TableSet& set, const char* table) {
    if (table && std::string_view(table).substr(0, 7) != "sqlite_") set.insert(table);
  };
  switch (action) {
    case SQLITE_READ:
      add(access->reads, a1);
      break;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_DROP_TABLE:
    case SQLITE_CREATE_TABLE:
      add(access->writes, a1);
      break;
    case SQLITE_ALTER_TABLE:
      add(access->writes, a2);
      break;
    default:
      break;
  }
  return SQLITE_OK;
}

bool onlyWhitespace(const char* p) {
  for (; p && *p; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return false;
  }
  return true;
}

}  // namespace

bool DamagedDatabaseError::isDamage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

struct Database::Impl {
  Options options;
  sqlite3* db = nullptr;
  bool opening = false;
  std::exception_ptr failure;  // creation or migration failed: every call fails alike
  std::string opened;          // the file, once the path function has run
  int depth = 0;               // transaction nesting
  // Tables written per transaction level; level 0 collects statements outside a transaction.
  std::vector<TableSet> pending{TableSet{}};

  struct Watcher {
    std::optional<TableSet> tables;  // unknown until the query ran once: any write re-runs it
    std::function<void()> rerun;
    bool queued = false;
  };
  std::map<std::uint64_t, Watcher> watchers;
  std::uint64_t nextWatcher = 0;

  ~Impl() {
    if (db) sqlite3_close_v2(db);
  }

  [[noreturn]] void fail(const std::string& context, int rc) {
    const std::string reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    if (DamagedDatabaseError::isDamage(code)) throw DamagedDatabaseError(opened, reason, code);
    throw SqlError(context + ": " + reason, code);
  }

  void ensureOpen(Database& self) {
    if (failure) std::rethrow_exception(failure);
    if (db) return;
    if (!options.path) throw SqlError("database has no path");
    std::filesystem::path path = options.path();
    opened = path.string();
    if (path.has_parent_path()) createPrivateDirectories(path.parent_path());
    // A new file is owner-only from the start; SQLite gives its journal the file's mode.
    if (path != ":memory:") {
      if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    }
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg =
          "cannot open " + path.string() + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      sqlite3_close_v2(db);
      db = nullptr;
      throw SqlError(msg, rc);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_rollback_hook(
        db,
        [](void* p) {
          // The whole transaction is gone, savepoints included.
          for (auto& level : static_cast<Impl*>(p)->pending) level.clear();
        },
        this);
    opening = true;
    try {
      migrate(self);
    } catch (...) {
      opening = false;
      failure = std::current_exception();
      throw;
    }
    opening = false;
  }

  void migrate(Database& self) {
    const int target = options.schemaVersion;
    const int stored = self.userVersion();
    if (stored == 0) {
      self.transaction([&] {
        if (options.onCreate) options.onCreate(self);
        self.setUserVersion(target);
      });
    } else if (stored != target) {
      int v = stored;
      while (v < target) {
        if (!options.migrateStep) {
          throw SqlError("no migration from schema version " + std::to_string(v));
        }
        int next = options.migrateStep(self, v);
        if (next <= v) {
          throw SqlError("migration from schema version " + std::to_string(v) + " did not advance");
        }
        v = next;
        self.setUserVersion(v);
      }
    }
    if (options.beforeOpen) options.beforeOpen(self);
    if (stored != target) self.setUserVersion(target);
  }

  // Prepares, binds, steps and finalizes one statement; rows are collected when asked for.
  int run(Database& self, std::string_view sql, const std::vector<Value>& params,
          std::vector<Row>* rows, TableSet* reads) {
    ensureOpen(self);
    Access access;
    sqlite3_set_authorizer(db, authorize, &access);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    sqlite3_set_authorizer(db, nullptr, nullptr);
    if (rc != SQLITE_OK) fail("prepare", rc);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
    if (!stmt) throw SqlError("empty statement");
    if (tail && tail < sql.data() + sql.size() &&
        !onlyWhitespace(std::string(tail, sql.data() + sql.size()).c_str())) {
      throw SqlError("more than one statement in one call");
    }
    if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(params.size())) {
      throw SqlError("statement takes " + std::to_string(sqlite3_bind_parameter_count(stmt)) +
                     " parameters, " + std::to_string(params.size()) + " given");
    }
    for (std::size_t i = 0; i < params.size(); ++i) bind(stmt, static_cast<int>(i) + 1, params[i]);

    std::shared_ptr<std::vector<std::string>> names;
    if (rows) {
      names = std::make_shared<std::vector<std::string>>();
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        names->push_back(sqlite3_column_name(stmt, c));
      }
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (rows) rows->emplace_back(names, readRow(stmt));
    }
    if (rc != SQLITE_DONE) {
      afterStatement();
      fail("step", rc);
    }
    const int changes = sqlite3_changes(db);
    if (reads) *reads = access.reads;
    pending.back().insert(access.writes.begin(), access.writes.end());
    afterStatement();
    return changes;
  }

  static void bind(sqlite3_stmt* stmt, int i, const Value& v) {
    switch (v.index()) {
      case 0:
        sqlite3_bind_null(stmt, i);
        break;
      case 1:
        sqlite3_bind_int64(stmt, i, std::get<1>(v));
        break;
      case 2:
        sqlite3_bind_double(stmt, i, std::get<2>(v));
        break;
      case 3: {
        auto& s = std::get<3>(v);
        sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case 4: {
        auto& b = std::get<4>(v);
        sqlite3_bind_blob64(stmt, i, b.data(), b.size(), SQLITE_TRANSIENT);
        break;
      }
    }
  }

  static std::vector<Value> readRow(sqlite3_stmt* stmt) {
    std::vector<Value> out;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER:
          out.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c)));
          break;
        case SQLITE_FLOAT:
          out.emplace_back(sqlite3_column_double(stmt, c));
          break;
        case SQLITE_TEXT: {
          auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          out.emplace_back(std::string(p, sqlite3_column_bytes(stmt, c)));
          break;
        }
        case SQLITE_BLOB: {
          auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
          out.emplace_back(Blob(p, p + sqlite3_column_bytes(stmt, c)));
          break;
        }
        default:
          out.emplace_back(Null{});
      }
    }
    return out;
  }

  // Once no transaction is open any more, what was written has been committed.
  void afterStatement() {
    if (!db || !sqlite3_get_autocommit(db)) return;
    // Schema work while opening precedes every query, so no watcher has anything to refresh.
    if (opening) {
      for (auto& level : pending) level.clear();
      return;
    }
    TableSet committed;
    for (auto& level : pending) {
      committed.insert(level.begin(), level.end());
      level.clear();
    }
    if (!committed.empty()) notify(committed);
  }

  void notify(const TableSet& tables) {
    for (auto& [id, w] : watchers) {
      bool hit = !w.tables || std::any_of(tables.begin(), tables.end(),
                                          [&](const auto& t) { return w.tables->count(t) != 0; });
      if (!hit || w.queued) continue;
      w.queued = true;
      post(w.rerun);
    }
  }
};

Database::Database(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

Database::~Database() = default;

bool Database::isOpen() const { return impl_->db != nullptr; }

int Database::execute(std::string_view sql, const std::vector<Value>& params) {
  return impl_->run(*this, sql, params, nullptr, nullptr);
}

std::vector<Row> Database::query(std::string_view sql, const std::vector<Value>& params) {
  std::vector<Row> rows;
  impl_->run(*this, sql, params, &rows, nullptr);
  return rows;
}

std::optional<Row> Database::queryOne(std::string_view sql, const std::vector<Value>& params) {
  auto rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

void Database::executeScript(std::string_view sql) {
  std::string rest(sql);
  const char* p = rest.c_str();
  while (!onlyWhitespace(p)) {
    impl_->ensureOpen(*this);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(impl_->db, p, -1, &stmt, &tail);
    if (rc != SQLITE_OK) impl_->fail("prepare", rc);
    std::string one(p, tail ? tail - p : std::strlen(p));
    sqlite3_finalize(stmt);
    if (!stmt) break;
    impl_->run(*this, one, {}, nullptr, nullptr);
    p = tail;
  }
}

bool Database::inTransaction() const { return impl_->depth > 0; }

void Database::begin() {
  impl_->ensureOpen(*this);
  if (impl_->depth == 0) {
    execute("BEGIN IMMEDIATE");
  } else {
    execute("SAVEPOINT tk_level_" + std::to_string(impl_->depth));
  }
  ++impl_->depth;
  impl_->pending.emplace_back();
}

void Database::commit() {
  const int level = impl_->depth;
  if (level == 1) {
    // Moved down first, so the check after COMMIT finds the writes at the base level.
    auto writes = std::move(impl_->pending.back());
    impl_->pending.pop_back();
    impl_->pending.back().insert(writes.begin(), writes.end());
    try {
      execute("COMMIT");
    } catch (...) {
      impl_->pending.emplace_back();  // rollback() pops the level again
      throw;
    }
  } else {
    execute("RELEASE tk_level_" + std::to_string(level - 1));
    auto writes = std::move(impl_->pending.back());
    impl_->pending.pop_back();
    impl_->pending.back().insert(writes.begin(), writes.end());
  }
  --impl_->depth;
}

void Database::rollback() {
  const int level = impl_->depth;
  impl_->pending.back().clear();
  impl_->pending.pop_back();
  --impl_->depth;
  if (!impl_->db || sqlite3_get_autocommit(impl_->db)) return;  // SQLite already rolled back
  if (level == 1) {
    execute("ROLLBACK");
  } else {
    const std::string name = "tk_level_" + std::to_string(level - 1);
    execute("ROLLBACK TO " + name);
    execute("RELEASE " + name);
  }
}

Stream<std::vector<Row>> Database::watchRows(std::string sql, std::vector<Value> params) {
  std::weak_ptr<Impl> weak = impl_;
  Database* self = this;
  return Stream<std::vector<Row>>::create(
      [weak, self, sql, params](Emitter<std::vector<Row>> emitter) {
        auto impl = weak.lock();
        if (!impl) {
          emitter.fail(SqlError("database is closed"));
          return std::function<void()>();
        }
        const auto id = ++impl->nextWatcher;
        auto rerun = [weak, self, id, sql, params, emitter] {
          auto impl = weak.lock();
          if (!impl) return;
          auto it = impl->watchers.find(id);
          if (it == impl->watchers.end()) return;
          it->second.queued = false;
          try {
            std::vector<Row> rows;
            TableSet reads;
            impl->run(*self, sql, params, &rows, &reads);
            // A query whose tables SQLite did not report (count(*) may read no column) re-runs
            // after any write rather than never.
            impl->watchers[id].tables = reads.empty() ? std::nullopt : std::optional(reads);
            emitter.add(std::move(rows));
          } catch (...) {
            emitter.addError(std::current_exception());
          }
        };
        impl->watchers[id] = Impl::Watcher{std::nullopt, rerun, true};
        post(rerun);
        return std::function<void()>([weak, id] {
          if (auto impl = weak.lock()) impl->watchers.erase(id);
        });
      });
}

int Database::userVersion() {
  auto row = queryOne("PRAGMA user_version");
  return row ? static_cast<int>(row->get<std::int64_t>(0)) : 0;
}

void Database::setUserVersion(int version) {
  // PRAGMA takes no bound parameters; the text is built from an integer only.
  execute("PRAGMA user_version = " + std::to_string(version));
}

std::string Database::quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

sqlite3* Database::handle() {
  impl_->ensureOpen(*this);
  return impl_->db;
}

}  // namespace tk::sql
