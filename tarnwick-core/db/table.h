// Small key-value tables, one LevelDB database per record type at "<directory>/<name>.db". Every
// operation opens the database, works and closes it again, so the threads of a process take
// turns: an open that finds the database held by this process is retried (by default 100 times,
// 50 ms apart, through the injectable `sleep`). A database whose LOCK another process holds fails
// at once, saying so, as does any other failed open (a damaged database, an unreadable file).
// Options with `keptAside` ask for a damaged database (LevelDB finds its MANIFEST or CURRENT
// corrupt) to be kept aside instead, renamed "<name>.db.damaged-<UTC time>", with a fresh one in
// its place, and `keptAside` told so once.
// Records are stored as JSON (self-describing), keyed by the JSON form of their Id.
//
// A record type names its table with `static constexpr std::string_view kTableName` and has a
// field `Id`; it converts to and from nlohmann::json (to_json/from_json).
#pragma once

#include <leveldb/db.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/nesting_limit.h"
#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::db {

using hcommon::Result;
using hcommon::Status;

struct TableOptions {
  std::string directory = "data";  // relative paths resolve against the current directory
  int attempts = 100;
  std::chrono::milliseconds delay{50};
  // How the retry delay is waited; the real sleep when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The time a damaged database's kept copy is named with; the system clock's when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Told, for the user, what damaged database was kept where when a fresh one replaced it; when
  // empty a damaged database fails the open.
  std::function<void(const std::string& notice)> keptAside;
};

// Opens "<directory>/<name>.db", creating it when missing, with the retries above for a lock held
// by this process and, with `keptAside`, a fresh database for a damaged one. Every failed attempt
// is logged on standard error.
Result<std::unique_ptr<leveldb::DB>> OpenDatabase(const std::string& name, bool forReading,
                                                  const TableOptions& options);

template <class Record>
concept HasId = requires(Record r) {
  r.Id;
};

// The key type: the type of `Id` (a record without one never gets a table, see GetTable).
template <class Record>
struct KeyOf {
  using type = std::string;
};
template <HasId Record>
struct KeyOf<Record> {
  using type = decltype(Record::Id);
};

template <class Record>
class Table {
 public:
  using Key = typename KeyOf<Record>::type;

  Table(std::string name, TableOptions options)
      : name_(std::move(name)), options_(std::move(options)) {}

  const std::string& Name() const { return name_; }

  Result<Record> Get(const Key& key) const {
    auto db = open(true);
    if (!db) return std::unexpected(db.error());
    std::string value;
    leveldb::Status s = (*db)->Get(leveldb::ReadOptions(), encodeKey(key), &value);
    if (!s.ok()) return hcommon::fail(s.ToString());
    return decode(value);
  }

  Status UpdateInsert(const std::vector<Record>& records) const {
    return UpdateInsert(std::vector<Record>(records));
  }
  // The records are moved into their stored text: a large value (a whole configuration) is not
  // copied on the way.
  Status UpdateInsert(std::vector<Record>&& records) const {
    auto db = open(false);
    if (!db) return std::unexpected(db.error());
    for (auto& r : records) {
      const std::string key = encodeKey(r.Id);
      std::string value;
      try {
        value = nlohmann::json(std::move(r)).dump();
      } catch (const std::exception& e) {
        return hcommon::fail(e.what());
      }
      leveldb::Status s = (*db)->Put(leveldb::WriteOptions(), key, value);
      if (!s.ok()) return hcommon::fail(s.ToString());
    }
    return {};
  }

  Status Delete(const std::vector<Key>& keys) const {
    auto db = open(false);
    if (!db) return std::unexpected(db.error());
    for (const auto& k : keys) {
      leveldb::Status s = (*db)->Delete(leveldb::WriteOptions(), encodeKey(k));
      if (!s.ok()) return hcommon::fail(s.ToString());
    }
    return {};
  }

  Result<std::vector<Record>> All() const {
    auto db = open(true);
    if (!db) return std::unexpected(db.error());
    std::vector<Record> out;
    std::unique_ptr<leveldb::Iterator> it((*db)->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      auto r = decode(it->value().ToString());
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    if (!it->status().ok()) return hcommon::fail(it->status().ToString());
    return out;
  }

 private:
  Result<std::unique_ptr<leveldb::DB>> open(bool forReading) const {
    auto db = OpenDatabase(name_, forReading, options_);
    if (!db) {
      return hcommon::fail("failed to open database " + name_ + ", error: " + db.error().message);
    }
    return db;
  }

  // A key that cannot be encoded becomes the empty key, which the store refuses.
  static std::string encodeKey(const Key& key) {
    try {
      return nlohmann::json(key).dump();
    } catch (const std::exception&) {
      return {};
    }
  }

  static Result<Record> decode(const std::string& value) {
    if (!base::jsonNestingWithin(value)) {
      return hcommon::fail(base::nestingTooDeepMessage());
    }
    try {
      return nlohmann::json::parse(value).get<Record>();
    } catch (const std::exception& e) {
      return hcommon::fail(e.what());
    }
  }

  std::string name_;
  TableOptions options_;
};

// The table of a record type; a type without an `Id` field has no table.
template <class Record>
Result<Table<Record>> GetTable(TableOptions options = {}) {
  const std::string name(Record::kTableName);
  if constexpr (!HasId<Record>) {
    return hcommon::fail("Table " + name + " must have a field named 'Id'");
  } else {
    return Table<Record>(name, std::move(options));
  }
}

}  // namespace tarnwick::db
