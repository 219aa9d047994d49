// The values that cross the SQLite boundary, the errors of the SQL layer, and result rows.
// A `Value` is NULL, a 64-bit integer, a real, UTF-8 text or a blob.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tk::sql {

using Blob = std::vector<std::uint8_t>;
using Null = std::monostate;
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

// A failure reported by SQLite (`code` is its extended result code) or by the layer itself
// (code 0): a statement that cannot be prepared, a constraint violation, a busy database.
class SqlError : public std::runtime_error {
 public:
  SqlError(const std::string& what, int code = 0) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// SQLite found the file damaged or not a database at all (SQLITE_CORRUPT, SQLITE_NOTADB). The
// layer never changes or removes such a file; `path` names it so the user can be told which.
class DamagedDatabaseError : public SqlError {
 public:
  DamagedDatabaseError(const std::string& path, const std::string& reason, int code)
      : SqlError(path + " is damaged: " + reason, code), path_(path), reason_(reason) {}
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }
  // Whether an extended result code tells of a damaged file.
  static bool isDamage(int code);

 private:
  std::string path_;
  std::string reason_;
};

// A stored value that does not convert to the type asked for.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The type name of a value, for messages ("NULL", "INTEGER", "REAL", "TEXT", "BLOB").
const char* typeName(const Value& v);

template <class T>
struct Codec;  // specialised in codecs.h

// One result row: values by position, named by the statement's result columns.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Value& at(std::size_t i) const;
  const Value& at(const std::string& column) const;
  bool isNull(const std::string& column) const { return std::holds_alternative<Null>(at(column)); }
  const std::vector<std::string>& columns() const { return *names_; }

  // The column converted through its codec; the message of a failure names the column.
  template <class T>
  T get(const std::string& column) const {
    try {
      return Codec<T>::decode(at(column));
    } catch (const DecodeError& e) {
      throw DecodeError("column '" + column + "': " + e.what());
    }
  }
  template <class T>
  T get(std::size_t i) const {
    return Codec<T>::decode(at(i));
  }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

}  // namespace tk::sql
