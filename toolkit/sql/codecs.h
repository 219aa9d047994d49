// Conversions between C++ values and stored SQL values. Every parameter of a statement goes
// through `Codec<T>::encode` and is bound, never spliced into the SQL text.
//
// Stored forms: integers and reals as themselves; bool as INTEGER 1/0 (nothing else reads back);
// std::optional<T> as NULL when empty; an enumeration as the TEXT of its name (declare the names
// by specialising `EnumNames`); a `DateTime` as ISO-8601 TEXT; a std::chrono duration as an
// INTEGER of whole seconds, truncated toward zero.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "toolkit/sql/value.h"

namespace tk::sql {

template <>
struct Codec<std::int64_t> {
  static Value encode(std::int64_t v) { return v; }
  static std::int64_t decode(const Value& v) {
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
    throw DecodeError(std::string("expected INTEGER, got ") + typeName(v));
  }
};

template <>
struct Codec<int> {
  static Value encode(int v) { return static_cast<std::int64_t>(v); }
  static int decode(const Value& v) {
    auto i = Codec<std::int64_t>::decode(v);
    if (i < INT32_MIN || i > INT32_MAX) throw DecodeError("integer out of range");
    return static_cast<int>(i);
  }
};

template <>
struct Codec<double> {
  static Value encode(double v) { return v; }
  static double decode(const Value& v) {
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    throw DecodeError(std::string("expected REAL, got ") + typeName(v));
  }
};

template <>
struct Codec<std::string> {
  static Value encode(std::string v) { return v; }
  static std::string decode(const Value& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    throw DecodeError(std::string("expected TEXT, got ") + typeName(v));
  }
};

template <>
struct Codec<Blob> {
  static Value encode(Blob v) { return v; }
  static Blob decode(const Value& v) {
    if (auto* b = std::get_if<Blob>(&v)) return *b;
    throw DecodeError(std::string("expected BLOB, got ") + typeName(v));
  }
};

template <>
struct Codec<bool> {
  static Value encode(bool v) { return static_cast<std::int64_t>(v ? 1 : 0); }
  static bool decode(const Value& v) {
    auto i = Codec<std::int64_t>::decode(v);
    if (i != 0 && i != 1) throw DecodeError("boolean stored as " + std::to_string(i));
    return i == 1;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Value encode(const std::optional<T>& v) { return v ? Codec<T>::encode(*v) : Value(); }
  static std::optional<T> decode(const Value& v) {
    if (std::holds_alternative<Null>(v)) return std::nullopt;
    return Codec<T>::decode(v);
  }
};

// Text parameters from literals.
template <>
struct Codec<const char*> {
  static Value encode(const char* v) { return std::string(v); }
};

// Declares the stored names of an enumeration:
//   template <> struct tk::sql::EnumNames<Kind> {
//     static constexpr std::array<std::pair<Kind, std::string_view>, 2> values{
//         {{Kind::remote, "remote"}, {Kind::local, "local"}}};
//   };
template <class E>
struct EnumNames;

template <class E>
std::string_view enumName(E e) {
  for (auto& [value, name] : EnumNames<E>::values) {
    if (value == e) return name;
  }
  throw std::invalid_argument("enumeration value without a name");
}

template <class E>
std::optional<E> enumFromName(std::string_view name) {
  for (auto& [value, n] : EnumNames<E>::values) {
    if (n == name) return value;
  }
  return std::nullopt;
}

template <class E>
requires std::is_enum_v<E>
struct Codec<E> {
  static Value encode(E v) { return std::string(enumName(v)); }
  static E decode(const Value& v) {
    auto name = Codec<std::string>::decode(v);
    if (auto e = enumFromName<E>(name)) return *e;
    throw DecodeError("unknown name '" + name + "'");
  }
};

// A point in time that remembers whether it is meant as UTC or as local time.
struct DateTime {
  std::chrono::sys_time<std::chrono::microseconds> instant{};
  bool utc = true;
  bool operator==(const DateTime&) const = default;
};

// The local zone's offset from UTC at an instant (the system zone unless a test passes another).
using OffsetOf = std::function<std::chrono::seconds(std::chrono::sys_seconds)>;
std::chrono::seconds systemLocalOffset(std::chrono::sys_seconds at);

// UTC: "2024-05-01T12:00:00.000Z"; local: "2024-05-01T20:00:00.000 +08:00". Milliseconds, or six
// digits when the time has microseconds. A local offset that is not whole minutes is refused
// (std::invalid_argument).
std::string formatDateTime(const DateTime& t, const OffsetOf& offsetOf = systemLocalOffset);
// Text ending in an offset (" +08:00", "+0800", "-05") reads as local time; anything else as UTC
// (with or without a final "Z"). Throws DecodeError for text that is no ISO-8601 date-time.
DateTime parseDateTime(std::string_view text);

template <>
struct Codec<DateTime> {
  static Value encode(const DateTime& v) { return formatDateTime(v); }
  static DateTime decode(const Value& v) { return parseDateTime(Codec<std::string>::decode(v)); }
};

template <class Rep, class Period>
struct Codec<std::chrono::duration<Rep, Period>> {
  using D = std::chrono::duration<Rep, Period>;
  static Value encode(D d) {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  static D decode(const Value& v) {
    return std::chrono::duration_cast<D>(std::chrono::seconds(Codec<std::int64_t>::decode(v)));
  }
};

// Encodes each argument for binding: `db.execute(sql, args(id, true, name))`.
template <class... A>
std::vector<Value> args(A&&... a) {
  return {Codec<std::decay_t<A>>::encode(std::forward<A>(a))...};
}

}  // namespace tk::sql
