#include "toolkit/sql/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "toolkit/async/main_loop.h"
#include "base/testing/temp_dir.h"

namespace tk::sql {
namespace {

namespace fs = std::filesystem;

class SqlDatabase : public ::testing::Test {
 protected:
  Database::Options options(int version = 1) {
    Database::Options o;
    o.path = [this] {
      ++pathCalls_;
      return file_;
    };
    o.schemaVersion = version;
    o.onCreate = [](Database& db) {
      db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
      db.execute("CREATE TABLE other (v INTEGER)");
    };
    return o;
  }

  // Records what a watched query emits.
  struct Seen {
    std::vector<std::vector<std::string>> emissions;
    int errors = 0;
  };
  Subscription watchNames(Database& db, Seen& seen) {
    return db
        .watch<std::vector<std::string>>("SELECT name FROM items ORDER BY id", {},
                                         [](const std::vector<Row>& rows) {
                                           std::vector<std::string> names;
                                           for (auto& r : rows)
                                             names.push_back(r.get<std::string>("name"));
                                           return names;
                                         })
        .listen([&](const std::vector<std::string>& v) { seen.emissions.push_back(v); },
                [&](std::exception_ptr) { ++seen.errors; });
  }

  base::testing::TempDir tmp_{"tk-sql"};
  fs::path dir_ = tmp_.path(), file_ = dir_ / "nested" / "db.sqlite";
  int pathCalls_ = 0;
};

TEST_F(SqlDatabase, OpensLazilyAndCreatesTheSchemaOnce) {
  Database db(options(4));
  EXPECT_FALSE(db.isOpen());
  EXPECT_EQ(pathCalls_, 0);
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(db.execute("INSERT INTO items (name) VALUES (?)", args("a")), 1);
  EXPECT_TRUE(fs::exists(file_));  // the missing directory was created too
  // Owner-only from the start: the directory made here and the file.
  EXPECT_EQ(fs::status(file_.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(db.userVersion(), 4);
  db.query("SELECT * FROM items");
  EXPECT_EQ(pathCalls_, 1);

  Database reopened(options(4));  // an existing file at the current version: nothing re-created
  EXPECT_EQ(reopened.query("SELECT name FROM items").size(), 1u);
}

TEST_F(SqlDatabase, UpgradesStepByStepAndRemembersAFailedStep) {
  {
    Database v1(options(1));
    v1.execute("INSERT INTO items (name) VALUES ('kept')");
  }
  std::vector<int> steps;
  bool failAt3 = true;
  auto upgrade = [&](int version) {
    auto o = options(version);
    o.migrateStep = [&](Database& db, int from) {
      steps.push_back(from);
      if (from == 1) db.execute("ALTER TABLE items ADD COLUMN extra TEXT");
      if (from == 3 && failAt3) throw std::runtime_error("step 3 broke");
      return from + 1;
    };
    return o;
  };
  Database first(upgrade(4));
  EXPECT_THROW(first.query("SELECT * FROM items"), std::runtime_error);
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3}));
  // Remembered: the same error again, without running any step.
  try {
    first.query("SELECT 1");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "step 3 broke");
  }
  EXPECT_EQ(steps.size(), 3u);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 3);  // the completed steps were recorded
  sqlite3_finalize(stmt);
  sqlite3_close(raw);

  failAt3 = false;
  steps.clear();
  Database second(upgrade(4));  // the next start resumes at the recorded version
  auto row = second.queryOne("SELECT name, extra FROM items");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::string>("name"), "kept");
  EXPECT_TRUE(row->isNull("extra"));
  EXPECT_EQ(steps, std::vector<int>{3});
  EXPECT_EQ(second.userVersion(), 4);
}

TEST_F(SqlDatabase, ParametersAreBoundNeverSpliced) {
  Database db(options());
  const std::string hostile = "x'); DROP TABLE items; --";
  db.execute("INSERT INTO items (name) VALUES (?)", args(hostile));
  auto rows = db.query("SELECT name FROM items WHERE name = ?", args(hostile));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get<std::string>("name"), hostile);
  EXPECT_THROW(db.execute("INSERT INTO items (name) VALUES (?)"), SqlError);  // missing value
  EXPECT_THROW(db.execute("DELETE FROM items; DROP TABLE items"), SqlError);  // one at a time
  EXPECT_EQ(db.query("SELECT * FROM items").size(), 1u);
  EXPECT_EQ(Database::quoteIdentifier("a\"b"), "\"a\"\"b\"");
}

TEST_F(SqlDatabase, TransactionsCommitRollBackAndNest) {
  Database db(options());
  db.transaction([&] {
    db.execute("INSERT INTO items (name) VALUES ('outer')");
    EXPECT_THROW(db.transaction([&] {
      db.execute("INSERT INTO items (name) VALUES ('inner')");
      throw std::runtime_error("inner fails");
    }),
                 std::runtime_error);
  });
  EXPECT_THROW(db.transaction([&] {
    db.execute("INSERT INTO items (name) VALUES ('dropped')");
    db.execute("INSERT INTO items (id, name) VALUES (1, 'duplicate key')");
  }),
               SqlError);
  auto rows = db.query("SELECT name FROM items");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get<std::string>("name"), "outer");
  EXPECT_FALSE(db.inTransaction());
}

TEST_F(SqlDatabase, TransactionsTakeTheWriteLockAtOnce) {
  Database db(options());
  db.query("SELECT 1");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &other), SQLITE_OK);
  db.transaction([&] {
    // BEGIN IMMEDIATE holds the reserved lock before the first write.
    EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY);
  });
  EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
}

TEST_F(SqlDatabase, WatchedQueriesReEmitAfterCommitButNotAfterRollback) {
  Database db(options());
  Seen seen;
  auto sub = watchNames(db, seen);
  drainMainLoop();
  ASSERT_EQ(seen.emissions.size(), 1u);
  EXPECT_TRUE(seen.emissions[0].empty());

  db.execute("INSERT INTO items (name) VALUES ('a')");
  drainMainLoop();
  ASSERT_EQ(seen.emissions.size(), 2u);
  EXPECT_EQ(seen.emissions[1], std::vector<std::string>{"a"});

  db.transaction([&] {
    db.execute("INSERT INTO items (name) VALUES ('b')");
    db.execute("INSERT INTO items (name) VALUES ('c')");
    drainMainLoop();
    EXPECT_EQ(seen.emissions.size(), 2u);  // nothing before the commit
  });
  drainMainLoop();
  ASSERT_EQ(seen.emissions.size(), 3u);  // one run for the whole transaction
  EXPECT_EQ(seen.emissions[2], (std::vector<std::string>{"a", "b", "c"}));

  EXPECT_THROW(db.transaction([&] {
    db.execute("DELETE FROM items");
    throw std::runtime_error("abandon");
  }),
               std::runtime_error);
  db.execute("INSERT INTO other (v) VALUES (1)");  // a table the query does not read
  drainMainLoop();
  EXPECT_EQ(seen.emissions.size(), 3u);
  EXPECT_EQ(seen.errors, 0);

  sub.cancel();
  db.execute("DELETE FROM items");
  drainMainLoop();
  EXPECT_EQ(seen.emissions.size(), 3u);
}

TEST_F(SqlDatabase, WatchedQueryErrorsDoNotEndTheStream) {
  auto o = options();
  Database db(o);
  Seen seen;
  auto sub = db.watch<int>("SELECT count(*) AS n FROM items", {},
                           [](const std::vector<Row>& rows) {
                             int n = rows[0].get<int>("n");
                             if (n == 1) throw DecodeError("one is not allowed");
                             return n;
                           })
                 .listen([&](const int& n) { seen.emissions.push_back({std::to_string(n)}); },
                         [&](std::exception_ptr) { ++seen.errors; });
  drainMainLoop();
  db.execute("INSERT INTO items (name) VALUES ('a')");
  drainMainLoop();
  db.execute("INSERT INTO items (name) VALUES ('b')");
  drainMainLoop();
  EXPECT_EQ(seen.errors, 1);
  ASSERT_EQ(seen.emissions.size(), 2u);
  EXPECT_EQ(seen.emissions[1][0], "2");
}

TEST_F(SqlDatabase, AFileThatCannotBeOpenedFailsEachCallAndIsRetried) {
  auto o = options();
  fs::create_directories(dir_ / "blocked");
  bool blocked = true;
  o.path = [&] { return blocked ? dir_ / "blocked" : file_; };  // a directory is no database
  Database db(o);
  EXPECT_THROW(db.query("SELECT 1"), SqlError);
  blocked = false;
  EXPECT_NO_THROW(db.query("SELECT 1"));
}

// A damaged file is named in the error, every call fails alike, and the file is left as it was.
TEST_F(SqlDatabase, ADamagedFileIsNamedAndLeftUnchanged) {
  fs::create_directories(file_.parent_path());
  const std::string garbage = "SQLite format 2\n" + std::string(200, '\x7f');
  { std::ofstream(file_, std::ios::binary) << garbage; }
  Database db(options());
  for (int call = 0; call < 2; ++call) {
    try {
      db.query("SELECT name FROM items");
      ADD_FAILURE() << "a damaged file was read";
    } catch (const DamagedDatabaseError& e) {
      EXPECT_EQ(e.path(), file_.string());
      EXPECT_EQ(std::string(e.what()).rfind(file_.string() + " is damaged: ", 0), 0u) << e.what();
    }
  }
  std::ifstream in(file_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

}  // namespace
}  // namespace tk::sql
