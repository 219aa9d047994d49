// Enumerations that are stored, sent or shown as texts: each has one table listing its members in
// order with their name (the member's own name) and key (the text it is stored or sent as, often
// the name). Conversions look members up in the table, so a new member is one new table line.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace app::core::model {

template <class E>
struct EnumMember {
  E value;
  std::string_view name;
  std::string_view key;
};

// Specialised per enumeration with `static constexpr std::string_view typeName` and
// `static constexpr std::array<EnumMember<E>, N> members`.
template <class E>
struct EnumTable;

template <class E>
constexpr const auto& enumMembers() {
  return EnumTable<E>::members;
}

template <class E>
std::string_view enumName(E value) {
  for (const auto& m : EnumTable<E>::members) {
    if (m.value == value) return m.name;
  }
  return {};
}

template <class E>
std::string_view enumKey(E value) {
  for (const auto& m : EnumTable<E>::members) {
    if (m.value == value) return m.key;
  }
  return {};
}

// The member of that exact name; none when no member has it.
template <class E>
std::optional<E> enumFromName(std::string_view name) {
  for (const auto& m : EnumTable<E>::members) {
    if (m.name == name) return m.value;
  }
  return std::nullopt;
}

// The first member whose key is that text; none when no member has it.
template <class E>
std::optional<E> enumFromKey(std::string_view key) {
  for (const auto& m : EnumTable<E>::members) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

// "ServiceMode.tun": the enumeration's name, a point and the member's name.
template <class E>
std::string enumText(E value) {
  return std::string(EnumTable<E>::typeName) + "." + std::string(enumName(value));
}

}  // namespace app::core::model
