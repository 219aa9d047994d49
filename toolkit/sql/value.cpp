#include "toolkit/sql/value.h"

namespace tk::sql {

const char* typeName(const Value& v) {
  static constexpr const char* kNames[] = {"NULL", "INTEGER", "REAL", "TEXT", "BLOB"};
  return kNames[v.index()];
}

const Value& Row::at(std::size_t i) const {
  if (i >= values_.size()) throw DecodeError("column index " + std::to_string(i) + " out of range");
  return values_[i];
}

const Value& Row::at(const std::string& column) const {
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == column) return values_[i];
  }
  throw DecodeError("no column '" + column + "' in the result");
}

}  // namespace tk::sql
