// A variant of option records whose large alternatives live on the heap. A list of many entries
// (a subscription's outbounds) then costs each entry the size of the small records and a pointer,
// not the size of the largest record. Callers see only the records: get_if<Record>, get<Record>,
// holds_alternative<Record>, visit and emplace<Record> behave as they do on std::variant, and
// copies copy the record (a value type, safe to share read-only between threads).
// A moved-from entry reads as its record's default value.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace engine::option {

// Records up to this size stay inside the variant.
inline constexpr std::size_t kInlineRecordLimit = 96;

namespace detail {

// A record on the heap with value semantics. Empty (no allocation) until first written; an empty
// box reads as a default record.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  explicit Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  const T& get() const { return value_ ? *value_ : defaultValue(); }
  T& get() {
    if (!value_) value_ = std::make_unique<T>();
    return *value_;
  }
  bool operator==(const Boxed& other) const { return get() == other.get(); }

 private:
  static const T& defaultValue() {
    static const T value{};
    return value;
  }
  std::unique_ptr<T> value_;
};

template <class T>
using Stored = std::conditional_t<(sizeof(T) > kInlineRecordLimit), Boxed<T>, T>;

template <class T>
const T& unbox(const T& v) {
  return v;
}
template <class T>
T& unbox(T& v) {
  return v;
}
template <class T>
const T& unbox(const Boxed<T>& v) {
  return v.get();
}
template <class T>
T& unbox(Boxed<T>& v) {
  return v.get();
}

template <class T, class... Ts>
constexpr std::size_t indexOf() {
  constexpr bool matches[] = {std::is_same_v<T, Ts>...};
  for (std::size_t i = 0; i < sizeof...(Ts); ++i)
    if (matches[i]) return i;
  return sizeof...(Ts);
}

}  // namespace detail

template <class... Records>
class BoxedVariant {
 public:
  template <class T>
  static constexpr bool isRecord = detail::indexOf<T, Records...>() < sizeof...(Records);

  BoxedVariant() = default;
  template <class T>
  requires isRecord<std::decay_t<T>> BoxedVariant(
      T&& record) {  // NOLINT: converts from a record, as std::variant does
    emplace<std::decay_t<T>>(std::forward<T>(record));
  }
  template <class T>
  requires isRecord<std::decay_t<T>> BoxedVariant& operator=(T&& record) {
    emplace<std::decay_t<T>>(std::forward<T>(record));
    return *this;
  }

  template <class T, class... Args>
  T& emplace(Args&&... args) {
    static_assert(isRecord<T>);
    constexpr std::size_t i = detail::indexOf<T, Records...>();
    auto& stored = storage_.template emplace<i>(T(std::forward<Args>(args)...));
    return detail::unbox(stored);
  }

  std::size_t index() const { return storage_.index(); }
  template <class T>
  bool holds() const {
    return storage_.index() == detail::indexOf<T, Records...>();
  }
  template <class T>
  T* getIf() {
    constexpr std::size_t i = detail::indexOf<T, Records...>();
    static_assert(i < sizeof...(Records));
    auto* stored = std::get_if<i>(&storage_);
    return stored ? &detail::unbox(*stored) : nullptr;
  }
  template <class T>
  const T* getIf() const {
    constexpr std::size_t i = detail::indexOf<T, Records...>();
    static_assert(i < sizeof...(Records));
    const auto* stored = std::get_if<i>(&storage_);
    return stored ? &detail::unbox(*stored) : nullptr;
  }
  // Calls f with the record held (as T& or const T&).
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& s) -> decltype(auto) { return f(detail::unbox(s)); }, storage_);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit([&](const auto& s) -> decltype(auto) { return f(detail::unbox(s)); },
                      storage_);
  }

  bool operator==(const BoxedVariant&) const = default;

 private:
  std::variant<detail::Stored<Records>...> storage_;
};

// The std::variant access functions, found by argument-dependent lookup.
template <class T, class... Rs>
T* get_if(BoxedVariant<Rs...>* v) {
  return v ? v->template getIf<T>() : nullptr;
}
template <class T, class... Rs>
const T* get_if(const BoxedVariant<Rs...>* v) {
  return v ? v->template getIf<T>() : nullptr;
}
template <class T, class... Rs>
T& get(BoxedVariant<Rs...>& v) {
  if (auto* r = v.template getIf<T>()) return *r;
  throw std::bad_variant_access();
}
template <class T, class... Rs>
const T& get(const BoxedVariant<Rs...>& v) {
  if (const auto* r = v.template getIf<T>()) return *r;
  throw std::bad_variant_access();
}
template <class T, class... Rs>
bool holds_alternative(const BoxedVariant<Rs...>& v) {
  return v.template holds<T>();
}
template <class F, class... Rs>
decltype(auto) visit(F&& f, BoxedVariant<Rs...>& v) {
  return v.visit(std::forward<F>(f));
}
template <class F, class... Rs>
decltype(auto) visit(F&& f, const BoxedVariant<Rs...>& v) {
  return v.visit(std::forward<F>(f));
}

}  // namespace engine::option
